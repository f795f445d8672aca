// Host stand-ins for the copy phase's processor routines (see mmu_fake.h).
#include "mmu_fake.h"

// Enabling or disabling logs the given state, makes it the current registers and only then calls
// the observer, which therefore already sees the new state, as do later mmu_read_state calls.
Fake_mmu fake_mmu;

extern "C" {

bool simd_block_copies;

alignas(4096) Identity_map::Table page_table_pool[8];
const unsigned page_table_pool_size = 8;

void mmu_read_state(Mmu_state *now) { *now = fake_mmu.regs; }

void mmu_enable(const Mmu_state *want)
{
  fake_mmu.enabled.push_back(*want);
  fake_mmu.regs = *want;
  if (fake_mmu.observer)
    fake_mmu.observer("mmu_enable");
}

void mmu_disable(const Mmu_state *saved)
{
  fake_mmu.disabled.push_back(*saved);
  fake_mmu.regs = *saved;
  if (fake_mmu.observer)
    fake_mmu.observer("mmu_disable");
}
}
