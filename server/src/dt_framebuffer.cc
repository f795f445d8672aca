// The device tree's simple-framebuffer node.
#include "dt_framebuffer.h"

#include <stdio.h>
#include <string.h>

#include <libfdt.h>

namespace {

bool no_screen(const char *why)
{
  printf("  No screen: %s\n", why);
  return false;
}

// A one-cell property as a number; false when absent or of another length.
bool cell(Dt::Node const &n, const char *prop, uint32_t *value)
{
  int cells = 0;
  const void *p = n.get_prop(prop, &cells);
  if (!p || cells != 1)
    return false;
  // Assembled byte by byte, most significant first, because the value may lie unaligned in the
  // blob: bytes 00 00 04 00 give 1024.
  const uint8_t *b = static_cast<const uint8_t *>(p);
  *value = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return true;
}

// The formats of 32-bit pixels, named from the most significant channel down.
struct Format
{
  const char *name;
  // Bit position of each channel's lowest bit in the pixel word: red at 16 fills bits 16 to 23.
  uint8_t red, green, blue;
};
const Format formats[] = {
  {"a8r8g8b8", 16, 8, 0}, {"x8r8g8b8", 16, 8, 0}, {"a8b8g8r8", 0, 8, 16}, {"x8b8g8r8", 0, 8, 16},
};

} // namespace

bool framebuffer_from_dt(Dt const &dt, Framebuffer &fb)
{
  if (!dt.fdt)
    return no_screen("no device tree");
  Dt::Node n = dt.node_by_compatible("simple-framebuffer");
  // Each search resumes after the disabled node's offset; when no match is left, the negative
  // result makes n invalid and ends the loop.
  while (n.is_valid() && !n.is_enabled())
    n = Dt::Node(dt.fdt, fdt_node_offset_by_compatible(dt.fdt, n.offset, "simple-framebuffer"));
  if (!n.is_valid())
    return no_screen("the device tree describes no frame buffer");

  Dt::Array_prop<2> reg;
  uint64_t base = 0, size = 0;
  uint32_t width = 0, height = 0, stride = 0;
  // reg_prop must run first, since get_reg reads the table it fills. Only entry 0 counts,
  // translated to a CPU address.
  if (!n.reg_prop(n.parent(), &reg) || !n.get_reg(n.parent(), reg, 0, &base, &size)
      || !cell(n, "width", &width) || !cell(n, "height", &height) || !cell(n, "stride", &stride))
    return no_screen("the frame buffer node lacks reg, width, height or stride");
  const char *format = n.get_prop_str("format");
  const Format *f = nullptr;
  for (Format const &x : formats)
    if (format && strcmp(format, x.name) == 0)
      f = &x;
  if (!f)
    return no_screen("the frame buffer's format is not one of 32-bit pixels");

  // Failures above leave the caller's fb untouched; a failed usable() check below leaves it
  // overwritten.
  fb = Framebuffer();
  fb.base = base;
  // Clamped, because a plain cast would turn a size of 0x100000000 into 0.
  fb.size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
  fb.width = width;
  fb.height = height;
  fb.pitch = stride;
  fb.red = Framebuffer::Channel{8, f->red};
  fb.green = Framebuffer::Channel{8, f->green};
  fb.blue = Framebuffer::Channel{8, f->blue};
  if (!fb.usable())
    return no_screen("the device tree's frame buffer does not hold its lines");
  return true;
}
