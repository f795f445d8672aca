#pragma once
// Bounds-checked little-endian access to a byte buffer, for the builder and the readers.
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "boot_image_format.h"

namespace bootimage {

// True when [off, off + len) lies inside a buffer of size bytes, without overflow.
inline bool in_bounds(uint64_t size, uint64_t off, uint64_t len)
{
  return off <= size && len <= size - off;
}

// Reads width bytes at off; false (v untouched) when they are not all inside the buffer.
inline bool get_le(const std::vector<uint8_t> &b, uint64_t off, unsigned width, uint64_t &v)
{
  if (!in_bounds(b.size(), off, width))
    return false;
  v = Boot_image::read_le(b.data() + off, width);
  return true;
}

// Callers write only where they laid out the buffer themselves.
inline void put_le(std::vector<uint8_t> &b, uint64_t off, unsigned width, uint64_t v)
{
  Boot_image::write_le(b.data() + off, width, v);
}

inline uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

inline std::string hex(uint64_t v)
{
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
  return buf;
}

} // namespace bootimage
