// The end of the loader's image, from its own PE headers.
#include "image_info.h"

#include "panic.h"

uint64_t pe_image_end(const uint8_t *base)
{
  uint64_t const at = reinterpret_cast<uint64_t>(base);
  Pe_end const pe = check_pe_end(base);
  if (pe.fault != Pe_end::None) {
    char why[120];
    pe_end_message(pe, at, why, sizeof why);
    panic("%s", why);
  }
  return at + pe.end;
}
