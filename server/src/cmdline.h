#pragma once
// The loader's own command line (stored in the boot image): its options as loader_options.h reads
// them, and the procedures that the start-up sequence runs for its options at their fixed steps.
#include <stdint.h>

#include "loader_options.h"

struct wzutil_wzmod_info;

// Adds every "-mem=" range to ram_list as the RAM region [START, START + SIZE - 1] (".ram");
// true when at least one was added (the platform's RAM discovery is then skipped).  Panics for
// a range that passes the end of the address space and for more ranges than the record holds.
// Names first every "-mem=" option that gives no range ("  WARNING: '-mem=...' not used: why").
bool add_mem_options(Loader_options const &options);

// The "-modaddr" address, or mod_addr unchanged without the option.  Panics "Bogus '-modaddr
// 0x%lx' parameter\n" for an address that cannot be rounded up to 4 KiB (all ones included).
// The caller rounds with round_mod_addr.
uint64_t modaddr_option(Loader_options const &options, uint64_t mod_addr);

// mod_addr rounded up to a multiple of 4096 (values from modaddr_option always fit).
uint64_t round_mod_addr(uint64_t mod_addr);

// Fills every byte of every ram_list entry that no regions_list entry covers with byte; under
// firmware that still runs, a range it will not give up is left as it is, with a warning.
void preset_free_ram(uint8_t byte);

// The preset of a boot: as preset_free_ram, but what the module info block lists stays as it
// is.  The block hands the root task every module, the ELF files of the kernel, root pagers and
// root tasks included, whose storage was released once they were loaded: the parts of the
// listed ranges that no region covers are reserved while the preset runs, then released again.
void preset_free_ram_keeping(uint8_t byte, wzutil_wzmod_info const *mbi);

// Fills the inclusive range [begin, end] with byte, announcing it first.
void verbose_memset(uint64_t begin, uint64_t end, uint8_t byte);
