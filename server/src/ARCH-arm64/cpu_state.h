#pragma once
// Processor state changes made before the jump into the kernel (target: assembly; host tests:
// tests/host/fakes/cpu_state_fake.cc records the calls).

// Cleans the data caches by set/way to the point of coherency, invalidates the instruction
// caches and turns MMU and caches off at the current exception level.
extern "C" void clean_caches_mmu_off();
// Masks debug, SError, IRQ and FIQ (DAIF = 0x3C0).
void mask_all_interrupts();
