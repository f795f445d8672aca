// Host stand-ins for the PSCI calls (the target issues SMC #0 or HVC #0).
#include <stdint.h>
#include <vector>
#include "psci.h"
#include "psci_fake.h"

std::vector<uint64_t> psci_calls;
bool psci_call_throws;
std::vector<uint64_t> psci_hvc_calls;

void psci_call(uint64_t function_id)
{
  psci_calls.push_back(function_id);
  if (psci_call_throws)
    throw Psci_call_made{function_id};
}
void psci_call_hvc(uint64_t function_id) { psci_hvc_calls.push_back(function_id); }
