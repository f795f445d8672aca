#pragma once
// The frame buffer of the Raspberry Pi 3 and 4, asked of the VideoCore firmware through the
// mailbox: the display's size first, then one message with every setting and the allocation,
// which the firmware applies together.
#include <stdint.h>

#include "framebuffer.h"

class Register_block;

// Tags of the firmware's frame buffer interface.
enum : uint32_t
{
  mbox_tag_get_physical_size = 0x00040003,   // answer: width, height of the display
  mbox_tag_set_physical_size = 0x00048003,
  mbox_tag_set_virtual_size = 0x00048004,
  mbox_tag_set_depth = 0x00048005,
  mbox_tag_set_pixel_order = 0x00048006,     // 0 BGR, 1 RGB
  mbox_tag_set_virtual_offset = 0x00048009,
  mbox_tag_allocate_buffer = 0x00040001,     // request: alignment; answer: base, size
  mbox_tag_get_pitch = 0x00040008,
};

// The display size the loader asks for: the firmware's, unless it reports none or one outside
// 640-4096 x 480-2160, then 640 x 480.
struct Display_size
{
  uint32_t width, height;
};
Display_size usable_display_size(bool answered, uint32_t width, uint32_t height);

// The ARM's physical address of a VideoCore bus address (the bus aliases differ in bits 30-31).
inline uint64_t vc_bus_to_arm(uint32_t bus) { return bus & 0x3FFFFFFFu; }

// Asks the firmware for a 32-bit frame buffer of the display's size; true with fb filled, or
// false with one log line saying why there is no screen.
bool request_rpi_framebuffer(Register_block const &mailbox, Framebuffer &fb);
