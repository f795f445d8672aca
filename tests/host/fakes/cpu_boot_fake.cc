// Host stand-ins for the link-time symbols and instructions behind cpu_boot.h.
#include "cpu_boot.h"
#include "fake_cpu.h"

Fake_cpu fake_cpu;

uint64_t linked_cpu_release_addr() { return fake_cpu.release_addr; }
Cpu_boot_block linked_cpu_boot_block() { return fake_cpu.cpu_boot; }
void data_memory_barrier() { ++fake_cpu.barriers; }
void call_kernel_entry(uint64_t entry) { fake_cpu.entered.push_back(entry); }
