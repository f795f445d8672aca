// The end of the loader's image, from its own PE headers.
#include "image_info.h"

#include "panic.h"

uint64_t pe_image_end(const uint8_t *base)
{
  uint64_t const at = reinterpret_cast<uint64_t>(base);
  Pe_end const pe = check_pe_end(base);
  switch (pe.fault) {
  case Pe_end::No_pe_header:
    panic("boot image truncated or damaged: no PE header at %lx", at + pe.at);
  case Pe_end::Section_table_outside:
    panic("boot image truncated or damaged: PE section table at %lx does not fit the headers",
          at + pe.at);
  case Pe_end::Size_mismatch:
    panic("boot image truncated or damaged: SizeOfImage %x, but the last PE section ends at %lx",
          pe.size_of_image, pe.end);
  case Pe_end::None:
    break;
  }
  return at + pe.end;
}
