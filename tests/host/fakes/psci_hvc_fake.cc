// Host stand-in for the PSCI call through the hypervisor (the target issues HVC #0).
#include <stdint.h>
#include <vector>
#include "platform_uefi.h"

std::vector<uint64_t> psci_hvc_calls;

void psci_call_hvc(uint64_t function_id) { psci_hvc_calls.push_back(function_id); }
