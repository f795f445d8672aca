// Host stand-ins for the PSCI calls (the target issues SMC #0 or HVC #0).
#include <stdint.h>
#include <vector>
#include "psci.h"

std::vector<uint64_t> psci_calls;
std::vector<uint64_t> psci_hvc_calls;

void psci_call(uint64_t function_id) { psci_calls.push_back(function_id); }
void psci_call_hvc(uint64_t function_id) { psci_hvc_calls.push_back(function_id); }
