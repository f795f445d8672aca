#pragma once
// A module of the boot image as its readers see it: where its contents lie and its record's
// name and attributes.  The loader's module store hands these out; the ELF reader and the image
// builder's checks take them.
#include <stdint.h>

// A module's contents: [start, end), end exclusive.
struct Module
{
  uint64_t start;
  uint64_t end;
  const char *name;
  const uint8_t *attrs;   // first attribute entry (behind "ATTR"), null when none
};
