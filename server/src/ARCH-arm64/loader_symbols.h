#pragma once
// The loader's function symbols, carried in its image so that an exception report can name the
// code it stopped in.  Generated at build time from the linked ELF (scripts/symbol-table.py),
// placed behind all code so that the table's own size moves no function; the build checks the
// table against the final ELF.
#include <stdint.h>

struct Loader_symbol
{
  uint32_t offset;  // from the image base; the table is in ascending order
  uint32_t name;    // into loader_symbol_names, NUL-terminated
};

extern "C" {
extern const uint32_t loader_symbol_count;
extern const Loader_symbol loader_symbols[];
extern const char loader_symbol_names[];
}

// The last symbol at or below offset, or null when offset lies below the first.
inline const Loader_symbol *loader_symbol_at(uint64_t offset)
{
  const Loader_symbol *found = nullptr;
  for (uint32_t i = 0; i < loader_symbol_count && loader_symbols[i].offset <= offset; ++i)
    found = &loader_symbols[i];
  return found;
}
