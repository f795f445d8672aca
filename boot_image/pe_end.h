#pragma once
// The end of an image by its PE headers, checked as the loader checks its own (the loader at
// boot, the image builder's verify on a file).
#include <stdint.h>

// The loader's headers lie in its first page, in front of its code.
constexpr uint64_t pe_headers_size = 4096;

// What an image's PE headers say of its end, checked as the loader checks its own: the fault
// found (if any) with the offset it concerns, SizeOfImage and the last section's end, all as
// offsets from the image's first byte.  The image builder's verify makes the same checks.
struct Pe_end
{
  enum Fault { None, No_pe_header, Section_table_outside, Size_mismatch };
  Fault fault;
  uint64_t at;  // No_pe_header: the signature's place; Section_table_outside: the table's
  uint32_t size_of_image;
  uint64_t end;
};
// headers: the image's first pe_headers_size bytes.
Pe_end check_pe_end(const uint8_t *headers);
// The loader's message for a fault other than None, into buf (size bytes), for an image whose
// first byte lies at base.
void pe_end_message(Pe_end const &pe, uint64_t base, char *buf, unsigned long size);
