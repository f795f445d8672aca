#pragma once
// The loader's side of the kernel info page: finding the page in the loaded kernel and filling
// it.
#include <stdint.h>

#include "kip.h"

// Entry addresses handed to init_kip for one node.
struct boot_info_t
{
  uint64_t kernel_entry;
  uint64_t tessel_entry;
  uint64_t roottask_entry;
  // What the kernel info page's platform_name says (up to 15 characters; null: "rpi").
  const char *platform_name = nullptr;
};

struct Module;
struct wzutil_wzmod_info;
class Region_list;

// The node's page: through the kernel's KIP segment (+ offset; null when no page there has
// the node), or, without such a segment, the lowest page boundary of its loadable segments
// that holds the magic (search_kip_magic).
// Panics when neither search has anything to offer.
wz_kernel_info_t *find_kip(Module const &kernel, uint64_t offset, unsigned node);

// Gives a further node's page the version strings of the first node's page.
void copy_version_strings(wz_kernel_info_t const *from, wz_kernel_info_t *to);

// Checks the version, then writes the memory descriptors (RAM, then the reserved regions the
// kernel has to know about; never more than the kernel's slot count), the module info block
// address, the root pager and root task entries and the platform name.
void init_kip(wz_kernel_info_t *kip, boot_info_t const *bi, wzutil_wzmod_info const *mbi,
              Region_list &ram, Region_list &regions);
