#pragma once
// Placing the ELF images of the kernel, the root pagers and the root tasks in RAM, in two
// passes: reserve_binary before the modules are packed (decides the load offset and reserves
// the segment ranges), load_binary afterwards (copies the segments, releases the file).
#include <stdint.h>
#include "boot_modules.h"
#include "region.h"

enum : uint64_t { kernel_min_align = 0x200000 };

// Decides where the file's segments go and enters them into the regions list as regions of
// type (Kern, Tessel or Root) named after the module.  *offset receives the load offset, 0
// when the file stays at its linked place.  Only a file with a dynamic segment is ever moved:
// when its place is taken, lies outside RAM, or its attributes carry a non-empty "reloc".
// min_align is the smallest alignment of a moved file (kernel_min_align for the kernel).
// The ELF entry (+ offset) must be a 4-byte aligned address on the file contents of a loadable
// segment; any other entry stops the boot before anything is reserved for the file.
void reserve_binary(Module const &module, Region::Type type, uint64_t *offset, unsigned node,
                    uint64_t min_align);

// Copies every segment to its place (+ offset), zero-fills up to the memory size, names the
// segment's region after the module and releases the module's storage.  label is printed when
// the module has no name.  Returns the entry address + offset.
uint64_t load_binary(Module const &module, const char *label, uint64_t offset);

// Prints the last 56 characters of the first word of cmdline, or label when cmdline is null.
void print_module_name(const char *cmdline, const char *label);
