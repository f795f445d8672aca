#pragma once
// State behind the host fakes of the CPU seams; tests set and inspect it.
#include <stdint.h>
#include <vector>
#include "cpu_boot.h"

struct Fake_cpu
{
  uint64_t release_addr = 0;
  Cpu_boot_block cpu_boot{0, 0};
  unsigned barriers = 0;
  std::vector<uint64_t> entered;
};
extern Fake_cpu fake_cpu;

// Calls made to the fakes of cpu_state.h.
extern unsigned fake_clean_caches_calls;
extern unsigned fake_mask_interrupts_calls;
