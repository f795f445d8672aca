#pragma once
// PSCI calls to the secure monitor or the hypervisor (SMC calling convention: function ID in
// x0).
#include <stdint.h>

enum : uint64_t { psci_system_reset = 0x84000009 };

// SMC #0 with function_id in the first argument register (target only; the host records it).
void psci_call(uint64_t function_id);
// The same through the hypervisor: HVC #0.
void psci_call_hvc(uint64_t function_id);
