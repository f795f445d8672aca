#pragma once
// Host stand-in for the loader's own bounds (image_info.h): a test says where "the loader"
// lies, usually the first page of a Test_image placed in mapped RAM.
#include <stdint.h>

struct Fake_image_info
{
  uint64_t base = 0;        // loader_base()
  uint64_t own_end = 0;     // loader_own_end(): one past the loader's own code and data
  uint64_t image_end = 0;   // loader_image_end(): one past the boot image behind it
};
extern Fake_image_info fake_image_info;
