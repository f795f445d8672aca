#pragma once
// The host's PSCI call (SMC) records the function ID; with psci_call_throws it then throws
// Psci_call_made, so that a caller that spins when the call returns can be tested.
#include <stdint.h>
#include <vector>

struct Psci_call_made
{
  uint64_t function_id;
};
extern std::vector<uint64_t> psci_calls;
extern bool psci_call_throws;
