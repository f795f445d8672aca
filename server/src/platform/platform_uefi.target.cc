// PSCI calls through the hypervisor (SMC calling convention over HVC: function ID in x0).
#include "platform_uefi.h"

void psci_call_hvc(uint64_t function_id)
{
  register uint64_t x0 asm("x0") = function_id;
  asm volatile("hvc #0" : "+r"(x0) : : "x1", "x2", "x3", "memory");
}
