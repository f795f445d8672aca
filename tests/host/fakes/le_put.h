#pragma once
// Little-endian fields written into test fixtures (ELF files, ACPI tables, boot images, pages),
// byte by byte at any offset, least significant byte first: the tests' one writer, apart from
// the loader's own reader and writer that they test.
#include <stddef.h>
#include <stdint.h>
#include <vector>

inline void put_le(uint8_t *p, unsigned width, uint64_t v)
{
  for (unsigned i = 0; i < width; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

// The field at offset at of f, which must hold it (std::out_of_range otherwise).
inline void put_le(std::vector<uint8_t> &f, size_t at, unsigned width, uint64_t v)
{
  if (width)
    f.at(at + width - 1);
  put_le(f.data() + at, width, v);
}

// The field appended to f.
inline void append_le(std::vector<uint8_t> &f, unsigned width, uint64_t v)
{
  f.resize(f.size() + width);
  put_le(f, f.size() - width, width, v);
}
