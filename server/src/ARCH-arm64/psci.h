#pragma once
// PSCI calls to the secure monitor or the hypervisor (SMC calling convention: function ID in
// x0).
#include <stdint.h>

enum : uint64_t { psci_system_reset = 0x84000009 };

// Said when a SYSTEM_RESET call comes back, before the board stops for good.
constexpr const char psci_reset_returned[] = "PSCI SYSTEM_RESET returned: stopped.";

// SMC #0 with function_id in the first argument register (target only; the host records it).
void psci_call(uint64_t function_id);
// The same through the hypervisor: HVC #0.
void psci_call_hvc(uint64_t function_id);
