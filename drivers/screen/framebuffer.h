#pragma once
// A linear frame buffer of 32-bit pixels as the firmware handed it over: where it lies, its
// size in pixels, the bytes from one line to the next, and where each colour channel sits in a
// pixel.  The mailbox, the device tree and the UEFI graphics mode all end in this one record,
// which the screen console draws on and the module info block describes for the kernel.
#include <stdint.h>

struct Framebuffer
{
  struct Channel
  {
    uint8_t size, position;   // bits, and the lowest bit's place in the 32-bit pixel
  };

  uint64_t base = 0;     // address of pixel (0, 0)
  uint32_t width = 0;    // pixels a line
  uint32_t height = 0;   // lines
  uint32_t pitch = 0;    // bytes from one line to the next (at least width * 4)
  uint32_t size = 0;     // bytes the buffer takes
  Channel red = {8, 16}, green = {8, 8}, blue = {8, 0};

  static constexpr unsigned bytes_per_pixel = 4;

  // A buffer the console can draw on: a base, a pitch that holds a line of pixels, 8-byte
  // aligned lines (the console writes two pixels a store), and a size that holds every line.
  bool usable() const
  {
    return base && width && height && pitch >= uint64_t(width) * bytes_per_pixel && pitch % 8 == 0
           && base % 8 == 0 && uint64_t(pitch) * height <= size;
  }
  // The 32-bit pixel of a grey level (the same value in every channel).
  uint32_t grey(uint8_t level) const
  {
    auto put = [level](Channel c) { return c.size ? uint32_t(level >> (8 - (c.size > 8 ? 8 : c.size))) << c.position : 0; };
    return put(red) | put(green) | put(blue);
  }
};
