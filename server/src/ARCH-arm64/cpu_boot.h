#pragma once
// What the link may provide for secondary CPUs and the kernel entry call.  The Raspberry Pi
// loader is linked without a release address and without a CPU boot block; the target
// implementation reads optional (weak) link-time symbols, the host tests supply fakes.
#include <stdint.h>

struct Kernel_options;

struct Cpu_boot_block
{
  uint64_t start;   // 0: no block linked in
  uint64_t end;     // one past the last byte
};

uint64_t linked_cpu_release_addr();
Cpu_boot_block linked_cpu_boot_block();

// dmb ish on the target.
void data_memory_barrier();
// Stores the release address into the options page's unaligned field, byte by byte.
void store_cpu_release_addr(Kernel_options *options, uint64_t value);
// Calls the kernel entry as a function without arguments, the raw path's exception vectors
// given back first; returns if the kernel returns.
void call_kernel_entry(uint64_t entry);
