// PSCI calls through the secure monitor or the hypervisor (see psci.h).
#include "psci.h"

void psci_call(uint64_t function_id)
{
  register uint64_t x0 asm("x0") = function_id;
  asm volatile("smc #0" : "+r"(x0) : : "x1", "x2", "x3", "memory");
}

void psci_call_hvc(uint64_t function_id)
{
  register uint64_t x0 asm("x0") = function_id;
  asm volatile("hvc #0" : "+r"(x0) : : "x1", "x2", "x3", "memory");
}
