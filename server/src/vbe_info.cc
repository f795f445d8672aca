// The VBE block, written byte by byte, little-endian: it lies in RAM that may be reached with
// the MMU off, where unaligned accesses fault.
#include "vbe_info.h"

#include <stdio.h>

#include "le_bytes.h"
#include "module_info.h"
#include "region.h"

namespace {

// Ctrl_ offsets count from the start of the block, Mode_ offsets from vbe_mode_offset, so the two
// 0x12 values do not clash: the width lands at block + 0x212.
enum : unsigned {
  Ctrl_total_memory = 0x12,
  Mode_bytes_per_scan_line = 0x10, Mode_x_resolution = 0x12, Mode_y_resolution = 0x14,
  Mode_bits_per_pixel = 0x19, Mode_red_mask_size = 0x1f, Mode_red_position = 0x20,
  Mode_green_mask_size = 0x21, Mode_green_position = 0x22, Mode_blue_mask_size = 0x23,
  Mode_blue_position = 0x24, Mode_phys_base_ptr = 0x28,
};

uint8_t *at(uint64_t block) { return reinterpret_cast<uint8_t *>(uintptr_t(block)); }

} // namespace

uint64_t place_vbe_block(const char *failure)
{
  // 12 is the alignment as a power of two, 4 KiB.
  uint64_t block = boot_memory.find_free_ram(vbe_block_size, 0, ~0ull, 12, 0);
  if (!block) {
    puts(failure);
    return 0;
  }
  // Ends are inclusive: a block at 0x50001000 runs to 0x500012ff.
  boot_memory.claim(block, block + vbe_block_size - 1, "the VBE block");
  regions_list.add(Region(block, block + vbe_block_size - 1, ".vbe", Region::Root,
                          Region::vbe_sub_type));
  return block;
}

// Leaves mbi's flags alone; they are marked only once write_vbe_pixels has run.
void write_vbe_geometry(wzutil_wzmod_info *mbi, uint64_t block, uint64_t base, uint32_t width,
                        uint32_t height, uint32_t size)
{
  mbi->vbe_ctrl_info = block;
  mbi->vbe_mode_info = block + vbe_mode_offset;
  uint8_t *ctrl = at(block), *mode = ctrl + vbe_mode_offset;
  // Eight bytes, though VBE's PhysBasePtr has four: the upper half of the address goes into the
  // four bytes behind it.
  write_le(mode + Mode_phys_base_ptr, 8, base);
  write_le(mode + Mode_x_resolution, 2, width);
  write_le(mode + Mode_y_resolution, 2, height);
  // Counted in 64 KiB units, a started unit as a whole one: 0x7e9000 bytes (1920 x 1080 x 4) give
  // 0x7f.
  write_le(ctrl + Ctrl_total_memory, 2, (size + 0xffffu) >> 16);
}

void write_vbe_pixels(wzutil_wzmod_info *mbi, uint64_t block, Framebuffer::Channel red,
                      Framebuffer::Channel green, Framebuffer::Channel blue, uint32_t pitch)
{
  uint8_t *mode = at(block) + vbe_mode_offset;
  mode[Mode_red_mask_size] = red.size;
  mode[Mode_red_position] = red.position;
  mode[Mode_green_mask_size] = green.size;
  mode[Mode_green_position] = green.position;
  mode[Mode_blue_mask_size] = blue.size;
  mode[Mode_blue_position] = blue.position;
  write_le(mode + Mode_bytes_per_scan_line, 2, pitch);
  // Fixed, not the sum of the channel sizes: three 8-bit channels still take 32 bits.
  mode[Mode_bits_per_pixel] = 32;
  mbi->flags |= mbi_flag_vbe;
}

// Neither call tests block, so a 0 from place_vbe_block has to be caught before this.
void describe_framebuffer(wzutil_wzmod_info *mbi, uint64_t block, Framebuffer const &fb)
{
  write_vbe_geometry(mbi, block, fb.base, fb.width, fb.height, fb.size);
  write_vbe_pixels(mbi, block, fb.red, fb.green, fb.blue, fb.pitch);
}
