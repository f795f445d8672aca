/*
 * clean_caches_mmu_off: clean every data or unified cache level up to the level of coherency by
 * set/way, invalidate the instruction caches, then turn MMU, data and instruction caches off at
 * the current exception level.  Lines are cleaned, not invalidated, and only this level's
 * translation regime is switched off.  Uses only x0-x12 and returns normally.
 */
#include "set_way.h"

  .text
  .globl clean_caches_mmu_off
  .type clean_caches_mmu_off, %function
clean_caches_mmu_off:
  dcache_by_set_way csw
  dsb     sy
  ic      iallu
  dsb     sy
  isb
  mrs     x0, CurrentEL
  ubfx    x0, x0, #2, #2
  mov     x1, #((1 << 12) | (1 << 2) | 1)   /* I, C, M */
  cmp     x0, #3
  b.eq    6f
  cmp     x0, #2
  b.eq    7f
  mrs     x2, sctlr_el1
  bic     x2, x2, x1
  msr     sctlr_el1, x2
  b       8f
6:
  mrs     x2, sctlr_el3
  bic     x2, x2, x1
  msr     sctlr_el3, x2
  b       8f
7:
  mrs     x2, sctlr_el2
  bic     x2, x2, x1
  msr     sctlr_el2, x2
8:
  isb
  ret
  .size clean_caches_mmu_off, . - clean_caches_mmu_off
