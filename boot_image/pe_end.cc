// The end of an image by its PE headers, without stopping anything: the caller decides.
#include "pe_end.h"

#include <stdio.h>

#include "boot_image_format.h"

namespace {

uint32_t read32(const uint8_t *p) { return uint32_t(Boot_image::read_le(p, 4)); }
uint32_t read16(const uint8_t *p) { return uint32_t(Boot_image::read_le(p, 2)); }

} // namespace

// Works through the headers in order, bounding each offset taken from them by pe_headers_size
// before reading there, so a damaged header yields a fault instead of a stray read.
Pe_end check_pe_end(const uint8_t *base)
{
  namespace pe = Boot_image::pe;
  uint32_t const sig = read32(base + pe::e_lfanew_off);
  // Added in 64 bits: a signature offset of 0xffffffff would wrap to 3 in 32 bits and pass the
  // bound, which must hold before base[sig] is read.
  uint64_t const coff = uint64_t(sig) + pe::signature_size;
  if (coff + pe::coff_size > pe_headers_size || base[sig] != 'P' || base[sig + 1] != 'E' ||
      base[sig + 2] || base[sig + 3])
    return Pe_end{Pe_end::No_pe_header, sig, 0, 0};
  uint64_t const opt = coff + pe::coff_size;
  uint32_t const sections = read16(base + coff + pe::coff_number_of_sections);
  uint64_t const table = opt + read16(base + coff + pe::coff_size_of_optional_header);
  // SizeOfHeaders directly follows SizeOfImage, so this bound covers both optional header fields
  // read below. Zero sections must stop here, since sections - 1 would wrap.
  if (opt + pe::opt_size_of_headers > pe_headers_size || sections == 0 ||
      table + uint64_t(sections) * pe::section_header_size > pe_headers_size)
    return Pe_end{Pe_end::Section_table_outside, table, 0, 0};

  // The builder lets the last section run over the boot image to the file's end.
  const uint8_t *last = base + table + (sections - 1) * pe::section_header_size;
  uint32_t const address = read32(last + pe::sec_virtual_address);
  uint32_t const size = read32(last + pe::sec_virtual_size);
  uint64_t const end = uint64_t(address) + size;
  uint32_t const align = read32(base + opt + pe::opt_section_alignment);
  uint32_t const size_of_image = read32(base + opt + pe::opt_size_of_image);
  // SizeOfImage must be the end rounded up to a power-of-two alignment: end 0x3345 with alignment
  // 0x1000 gives 0x4000.
  bool const aligned = align && !(align & (align - 1)) &&
                       size_of_image == ((end + align - 1) & ~uint64_t(align - 1));
  // Equal raw and virtual values make the last section's file offsets match its memory offsets, so
  // end holds for both.
  bool const agree = aligned && read32(last + pe::sec_size_of_raw_data) == size &&
                     read32(last + pe::sec_pointer_to_raw_data) == address;
  return Pe_end{agree ? Pe_end::None : Pe_end::Size_mismatch, end, size_of_image, end};
}

void pe_end_message(Pe_end const &pe, uint64_t base, char *buf, unsigned long size)
{
  switch (pe.fault) {
  case Pe_end::No_pe_header:
    snprintf(buf, size, "boot image truncated or damaged: no PE header at %lx", (unsigned long)(base + pe.at));
    break;
  case Pe_end::Section_table_outside:
    snprintf(buf, size, "boot image truncated or damaged: PE section table at %lx does not fit the headers",
             (unsigned long)(base + pe.at));
    break;
  case Pe_end::Size_mismatch:
    snprintf(buf, size, "boot image truncated or damaged: SizeOfImage %x, but the last PE section ends at %lx",
             unsigned(pe.size_of_image), (unsigned long)pe.end);
    break;
  case Pe_end::None:
    // Unlike snprintf, this store needs its own guard against a buffer of size 0.
    if (size)
      buf[0] = 0;
    break;
  }
}
