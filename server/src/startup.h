#pragma once
#include <stdint.h>

// The start-up sequence: from the banner to the kernel entry.  cmdline is the loader's own
// command line from the boot image (null or empty: no options).
void startup(const char *cmdline);

// Lowest address of the packed module area; -modaddr replaces it.
extern uint64_t mod_addr;
