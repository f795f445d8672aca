#pragma once
// The loader's function symbols, carried in its image so that an exception report can name the
// code it stopped in.  Generated at build time from the linked ELF (scripts/symbol-table.py),
// placed behind all code so that the table's own size moves no function; the build checks the
// table against the final ELF.
#include <stdint.h>

struct Loader_symbol
{
  uint32_t offset;  // from the image base; the table is in ascending order
  uint32_t size;    // bytes of the function from offset on
  uint32_t name;    // into loader_symbol_names, NUL-terminated
};

extern "C" {
extern const uint32_t loader_symbol_count;
extern const Loader_symbol loader_symbols[];
extern const char loader_symbol_names[];
}

// The entry of table (count entries, ascending) whose function holds offset, or null when no
// function does (below the first, between two, behind the last: the loader's data).
inline const Loader_symbol *symbol_holding(const Loader_symbol *table, uint32_t count,
                                           uint64_t offset)
{
  for (uint32_t i = 0; i < count && table[i].offset <= offset; ++i)
    if (offset - table[i].offset < table[i].size)
      return &table[i];
  return nullptr;
}

// The loader's function that holds offset, or null.
inline const Loader_symbol *loader_symbol_at(uint64_t offset)
{
  return symbol_holding(loader_symbols, loader_symbol_count, offset);
}
