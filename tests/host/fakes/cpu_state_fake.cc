// Host stand-ins for the processor state changes; they only count calls.
#include "cpu_state.h"
#include "fake_cpu.h"

unsigned fake_clean_caches_calls;
unsigned fake_mask_interrupts_calls;

extern "C" void clean_caches_mmu_off() { ++fake_clean_caches_calls; }
void mask_all_interrupts() { ++fake_mask_interrupts_calls; }
