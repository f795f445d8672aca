// The loader's own bounds, from link-time symbols and the PE header.
#include "image_info.h"

extern "C" char __image_base[];
extern "C" char __loader_end[];

uint64_t loader_base() { return reinterpret_cast<uint64_t>(__image_base); }
uint64_t loader_own_end() { return reinterpret_cast<uint64_t>(__loader_end); }

uint64_t loader_image_end() { return pe_image_end(reinterpret_cast<const uint8_t *>(__image_base)); }
