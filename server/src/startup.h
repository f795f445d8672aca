#pragma once
#include <stdint.h>

// The start-up sequence: from the banner to the kernel entry.  cmdline is the loader's own
// command line from the boot image (null or empty: no options).
void startup(const char *cmdline);

// Lowest address of the packed module area; -modaddr replaces it.
extern uint64_t mod_addr;

// Entry addresses handed to init_kip for one node.
struct boot_info_t
{
  uint64_t kernel_entry;
  uint64_t tessel_entry;
  uint64_t roottask_entry;
  // What the kernel info page's platform_name says (up to 15 characters; null: "rpi").
  const char *platform_name = nullptr;
};
