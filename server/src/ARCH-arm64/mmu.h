#pragma once
// The processor side of the copy phase (target: mmu.S; host tests: a recording fake).  The
// registers are those of the exception level the loader runs at.
#include <stddef.h>
#include <stdint.h>

#include "identity_map.h"

// The translation and FP/SIMD controls of the current exception level, in the order mmu.S
// reads and writes them.
struct Mmu_state
{
  uint64_t sctlr;
  uint64_t tcr;
  uint64_t mair;
  uint64_t ttbr0;
  uint64_t fp_control;  // CPACR_EL1 at EL1, CPTR_EL2 at EL2, CPTR_EL3 at EL3
  uint64_t hcr;         // HCR_EL2 at EL2 (read only: E2H picks the TCR layout), else 0
};
static_assert(offsetof(Mmu_state, sctlr) == 0 && offsetof(Mmu_state, tcr) == 8
                  && offsetof(Mmu_state, mair) == 16 && offsetof(Mmu_state, ttbr0) == 24
                  && offsetof(Mmu_state, fp_control) == 32 && offsetof(Mmu_state, hcr) == 40,
              "mmu.S reads and writes these offsets");

extern "C" {

void mmu_read_state(Mmu_state *now);
// Invalidates the loader's writable data (written with the caches off, so any line a
// previous stage left for it is stale), the instruction caches and the TLBs, then programs
// MAIR, TCR, TTBR0 and the FP/SIMD control and, last, SCTLR from *want.
void mmu_enable(const Mmu_state *want);
// Turns MMU and data cache off, cleans and invalidates every data or unified cache level up
// to the level of coherency by set/way, invalidates the instruction caches and the TLBs, and
// writes back every register of *saved, SCTLR last.
void mmu_disable(const Mmu_state *saved);

// True while the runtime's block loops may use LD1/ST1 of 128-bit registers (block_copy.h): FP/SIMD
// enabled at the loader's level and RAM mapped as normal memory.
extern bool simd_block_copies;

// The tables the copy phase may use: in the loader's own memory, not cleared at entry (the
// builder writes every entry of a table it takes).
extern Identity_map::Table page_table_pool[];
extern const unsigned page_table_pool_size;
}
