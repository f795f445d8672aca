#pragma once
// The loader's side of the kernel options page: the options it knows on the kernel's command
// line, finding the record in the loaded kernel and filling it.
#include "kernel_options.h"

struct Module;
struct wz_kernel_info_t;

// One option the loader knows on the kernel's command line.  Every name begins with a blank:
// an option counts only where a blank precedes it.  field is the byte offset of the value
// inside Kernel_options, 0 for plain switches.
struct Kernel_option
{
  const char *name;
  uint32_t flag;
  unsigned field;
};
enum : unsigned { kernel_option_count = 16, kernel_value_option_count = 3 };
// The three value options first, then the 13 switches.
extern const Kernel_option kernel_option_table[kernel_option_count];

// The node's record in the loaded kernel (module at its final place, load offset as reserved):
// through the kernel's options segment, or assumed on the page behind the kernel info page.
// Checks magic and version; does not return on failure.
Kernel_options *find_kernel_options(Module const &kernel, uint64_t offset, unsigned node,
                                    wz_kernel_info_t *kip);
// Sets flags and fields from the kernel's command line (only ORs bits into flags).
void apply_kernel_cmdline(const char *cmdline, Kernel_options *options);
// Writes the value of "-utest_opts=" into the "utest_opts=" feature strings of the page.
void fill_utest_placeholder(const char *cmdline, wz_kernel_info_t *kip);
