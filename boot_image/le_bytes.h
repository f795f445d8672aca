#pragma once
// Little-endian fields at any byte address, read and written byte by byte: records inside
// images and pages need not be aligned, and an unaligned access faults with the MMU off.  The
// accesses are volatile so that the compiler neither merges them nor folds a read of data that
// the image builder patches after the link (the image info block).
#include <stdint.h>

inline uint64_t read_le(const volatile uint8_t *p, unsigned width)
{
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = (v << 8) | p[i];
  return v;
}

inline void write_le(volatile uint8_t *p, unsigned width, uint64_t v)
{
  for (unsigned i = 0; i < width; ++i, v >>= 8)
    p[i] = uint8_t(v);
}
