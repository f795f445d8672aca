// The VideoCore frame buffer request.
#include "rpi_framebuffer.h"

#include <stdio.h>
#include <string.h>

#include "mailbox.h"

namespace {

enum : uint32_t
{
  depth = 32,
  pixel_order_rgb = 1,
  buffer_alignment = 4096,
  tag_answered = 0x80000000,
};

// The whole request: every tag with its value buffer, in the order the firmware applies them.
// Word offsets of the values the loader reads back are named.
enum : unsigned
{
  w_size = 0, w_code = 1,
  w_phys = 2, w_phys_w = 5, w_phys_h = 6,
  w_virt = 7, w_virt_w = 10, w_virt_h = 11,
  w_depth = 12, w_depth_v = 15,
  w_order = 16, w_order_v = 19,
  w_offset = 20, w_offset_x = 23, w_offset_y = 24,
  w_alloc = 25, w_alloc_base = 28, w_alloc_size = 29,
  w_pitch = 30, w_pitch_v = 33,
  w_end = 34,
  request_words = 36,
};

struct alignas(128) Fb_request
{
  uint32_t w[request_words];
};

void tag(uint32_t *at, uint32_t id, uint32_t value_bytes)
{
  at[0] = id;
  at[1] = value_bytes;
  at[2] = 0;
}

bool answered(const uint32_t *m, unsigned at) { return m[at + 2] & tag_answered; }

bool no_screen(const char *why)
{
  printf("  No screen: %s\n", why);
  return false;
}

} // namespace

Display_size usable_display_size(bool ok, uint32_t width, uint32_t height)
{
  if (!ok || width < 640 || width > 4096 || height < 480 || height > 2160)
    return Display_size{640, 480};
  return Display_size{width, height};
}

bool request_rpi_framebuffer(Register_block const &mailbox, Framebuffer &fb)
{
  Mbox_request size(0, mbox_tag_get_physical_size);
  bool size_ok = mbox_call(size, mailbox) && size.message[mbox_msg_tag_code] & tag_answered;
  Display_size d = usable_display_size(size_ok, size.message[mbox_msg_value0],
                                       size.message[mbox_msg_value1]);

  Fb_request r;
  uint32_t *m = r.w;
  memset(m, 0, sizeof r.w);
  m[w_size] = sizeof r.w;
  tag(m + w_phys, mbox_tag_set_physical_size, 8);
  m[w_phys_w] = d.width;
  m[w_phys_h] = d.height;
  tag(m + w_virt, mbox_tag_set_virtual_size, 8);
  m[w_virt_w] = d.width;
  m[w_virt_h] = d.height;
  tag(m + w_depth, mbox_tag_set_depth, 4);
  m[w_depth_v] = depth;
  tag(m + w_order, mbox_tag_set_pixel_order, 4);
  m[w_order_v] = pixel_order_rgb;
  tag(m + w_offset, mbox_tag_set_virtual_offset, 8);
  tag(m + w_alloc, mbox_tag_allocate_buffer, 8);
  m[w_alloc_base] = buffer_alignment;
  tag(m + w_pitch, mbox_tag_get_pitch, 4);
  m[w_end] = 0;

  if (!mbox_can_send(m))
    return no_screen("the mailbox message lies above 4 GiB");
  if (!mbox_call_message(m, mailbox))
    return no_screen("the VideoCore gave no frame buffer");
  if (!answered(m, w_alloc) || !m[w_alloc_base] || !m[w_alloc_size])
    return no_screen("the VideoCore allocated no frame buffer");
  if (!answered(m, w_depth) || m[w_depth_v] != depth)
    return no_screen("the VideoCore gave no 32-bit pixels");
  if (!answered(m, w_virt) || !m[w_virt_w] || !m[w_virt_h] || !answered(m, w_pitch)
      || !m[w_pitch_v])
    return no_screen("the VideoCore did not say the buffer's size and pitch");

  fb = Framebuffer();
  fb.base = vc_bus_to_arm(m[w_alloc_base]);
  fb.size = m[w_alloc_size];
  fb.width = m[w_virt_w];
  fb.height = m[w_virt_h];
  fb.pitch = m[w_pitch_v];
  // RGB: red in the pixel's lowest byte; BGR (also when the firmware does not say): blue there.
  bool rgb = answered(m, w_order) && m[w_order_v] == pixel_order_rgb;
  fb.red = Framebuffer::Channel{8, uint8_t(rgb ? 0 : 16)};
  fb.green = Framebuffer::Channel{8, 8};
  fb.blue = Framebuffer::Channel{8, uint8_t(rgb ? 16 : 0)};
  if (!fb.usable())
    return no_screen("the VideoCore's frame buffer does not hold its lines");
  return true;
}
