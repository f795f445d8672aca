#pragma once
// The frame buffer described for the kernel in VBE form: a 768-byte block, the VBE controller
// information at 0 (512 bytes) and the mode information at 0x200 (256 bytes), in the layouts of
// the VESA BIOS Extensions, which the module info block points at.  Every path that knows a
// frame buffer (the UEFI graphics mode, the VideoCore's, the device tree's) writes it here.
#include <stdint.h>

#include "framebuffer.h"

struct wzutil_wzmod_info;

enum : uint64_t { vbe_block_size = 0x300, vbe_mode_offset = 0x200 };

// Finds 0x300 bytes of free RAM (4 KiB aligned), claims them and reserves them as ".vbe"
// (Root); 0, with the line failure put on the console, when no RAM is free.
uint64_t place_vbe_block(const char *failure);

// Writes where the buffer is and how large (PhysBasePtr, XResolution, YResolution, TotalMemory
// from size) into the block at block, and points mbi's two video fields at it.
void write_vbe_geometry(wzutil_wzmod_info *mbi, uint64_t block, uint64_t base, uint32_t width,
                        uint32_t height, uint32_t size);
// Writes the pixel layout (the channels' sizes and positions, BytesPerScanLine, 32 bits a
// pixel) and marks the video fields filled in mbi's flags.
void write_vbe_pixels(wzutil_wzmod_info *mbi, uint64_t block, Framebuffer::Channel red,
                      Framebuffer::Channel green, Framebuffer::Channel blue, uint32_t pitch);
// Both, for a frame buffer the loader knows whole.
void describe_framebuffer(wzutil_wzmod_info *mbi, uint64_t block, Framebuffer const &fb);
