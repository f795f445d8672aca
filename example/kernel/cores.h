#pragma once
#include "wz_kernel.h"

// Starts every other core with the kit's wz_start_core, one at a time, and prints the MPIDR
// and exception level each one reports.  el is the boot core's level.  Returns the first check
// that failed, or null when every core that was started reported.
const char *start_other_cores(const wz_kip_page *page, const Kernel_options *options, unsigned el);

// The cores that reported, the boot core first, in the order they were started.
struct Core_seen
{
  uint64_t mpidr;
  unsigned el;
};
unsigned cores_seen(const Core_seen **list);
