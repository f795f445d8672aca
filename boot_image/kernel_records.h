#pragma once
// The searches for the kernel info page and the kernel options record in a loaded kernel, over
// the bytes its segments put in place: the loader reads them from memory, the image builder's
// kernel checks from the file, so both find the same record or none.
#include <stdint.h>

#include "kernel_options.h"
#include "kip.h"

class Elf_file;
class Loaded_bytes;

// The loader's search for a node's page through the kernel's type 0x10 segment (placed with
// offset): pages 4096 bytes apart from the segment's start, each at least kip_min_size bytes
// of the segment, 8-byte aligned (its 64-bit fields could not be accessed with the MMU off)
// and inside one loadable segment; the first whose node byte is node.  The search ends at the
// first page that is misaligned or not loaded.
struct Kip_search
{
  enum Verdict { found, none, no_segment } verdict;
  enum Why { no_node, too_small, misaligned, not_loaded } why;  // of none
  uint64_t address;   // found: the page; misaligned, not_loaded: the page the search ended on
  uint64_t segment_paddr, segment_size;  // the type 0x10 segment
};
Kip_search search_kip_segment(Elf_file const &kernel, uint64_t offset, unsigned node,
                              Loaded_bytes const &loaded);

// The loader's search for the page of a kernel without a type 0x10 segment: the lowest page
// boundary of the kernel's loadable segments (placed with offset) whose four bytes, inside one
// segment, hold the magic; 0 when there is none.
uint64_t search_kip_magic(Elf_file const &kernel, uint64_t offset, Loaded_bytes const &loaded);

// What the loader says when it finds no record it can fill.
extern const char kernel_options_no_node[];     // "Cannot find node in kernel options page"
extern const char kernel_options_not_found[];   // "Could not find kernel options page"
extern const char kernel_options_bad_version[]; // "Cannot boot kernel with ... version: %lu, need %u"

// The loader's search for a node's record in the loaded kernel (placed with offset): through
// the kernel's type 0x11 segment, records of sizeof(Kernel_options) bytes one behind the
// other from the segment's start, up to the first that is not inside one loadable segment,
// the first whose node field is node; without that segment, the record on the first page
// boundary behind the first kip_min_size bytes of the kernel info page at kip.  The record
// must then lie in a loadable segment and carry the magic and the version.
struct Options_search
{
  enum Verdict { found, no_node, not_loaded, bad_magic, bad_version } verdict;
  bool via_segment;
  uint64_t address;   // the record (no_node: 0)
  uint32_t magic, version;
  uint64_t segment_paddr, segment_size;  // via_segment: the type 0x11 segment
  // The loader's message for a verdict other than found (a printf format: the version and
  // the version needed follow).
  const char *message() const;
};
Options_search search_kernel_options(Elf_file const &kernel, uint64_t offset, unsigned node,
                                     uint64_t kip, Loaded_bytes const &loaded);

