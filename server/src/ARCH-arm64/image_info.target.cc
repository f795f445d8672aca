// The loader's own bounds, from link-time symbols and the PE header.
#include "image_info.h"

#include "boot_image_format.h"

extern "C" char __image_base[];
extern "C" char __loader_end[];

uint64_t loader_base() { return reinterpret_cast<uint64_t>(__image_base); }
uint64_t loader_own_end() { return reinterpret_cast<uint64_t>(__loader_end); }

uint64_t loader_image_end()
{
  const uint8_t *base = reinterpret_cast<const uint8_t *>(__image_base);
  uint32_t pe = uint32_t(Boot_image::read_le(base + 0x3c, 4));
  // PE signature (4) + COFF header (20) + offset of SizeOfImage in the optional header (56).
  uint32_t size_of_image = uint32_t(Boot_image::read_le(base + pe + 4 + 20 + 56, 4));
  return loader_base() + size_of_image;
}
