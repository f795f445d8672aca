// Host stand-in for the PSCI call of the Raspberry Pi 5 (the target issues SMC #0).
#include <stdint.h>
#include <vector>
#include "psci.h"

std::vector<uint64_t> psci_calls;

void psci_call(uint64_t function_id) { psci_calls.push_back(function_id); }
