/*
 * The processor side of the raw entry's copy phase (see mmu.h): read the translation and
 * FP/SIMD controls of the current exception level, turn the identity map and the caches on,
 * and turn them off again with every line cleaned to the point of coherency and invalidated,
 * the registers exactly as they were.  Each routine works on the level it runs at (EL1, EL2 or
 * EL3) and touches only x0-x17.  Mmu_state offsets: sctlr 0, tcr 8, mair 16, ttbr0 24,
 * fp_control 32, hcr 40.
 */
#include "current_el.h"
#include "set_way.h"

#define SCTLR_M (1 << 0)
#define SCTLR_C (1 << 2)
#define PAGE_TABLE_POOL_SIZE 8

  .text

/* mmu_read_state(Mmu_state *x0) */
.macro read_state el, fp, hcr
  mrs     x2, sctlr_el\el
  mrs     x3, tcr_el\el
  mrs     x4, mair_el\el
  mrs     x5, ttbr0_el\el
  mrs     x6, \fp
  .ifc \hcr, none
  mov     x7, xzr
  .else
  mrs     x7, \hcr
  .endif
  b       9f
.endm
  .globl mmu_read_state
  .type mmu_read_state, %function
mmu_read_state:
  by_el   x1, 1f, 2f, 3f
1: read_state 1, cpacr_el1, none
2: read_state 2, cptr_el2, hcr_el2
3: read_state 3, cptr_el3, none
9:
  stp     x2, x3, [x0]
  stp     x4, x5, [x0, #16]
  stp     x6, x7, [x0, #32]
  ret
  .size mmu_read_state, . - mmu_read_state

/* Programs the level's registers from x13 (sctlr), x14 (tcr), x15 (mair), x16 (ttbr0) and
 * x17 (fp_control) after invalidating its TLB entries; SCTLR last, so that the translation
 * regime is complete before it takes effect. */
.macro program el, tlbi_op
  tlbi    \tlbi_op
  dsb     sy
  msr     mair_el\el, x15
  msr     tcr_el\el, x14
  msr     ttbr0_el\el, x16
  .if \el == 1
  msr     cpacr_el1, x17
  .else
  msr     cptr_el\el, x17
  .endif
  isb
  msr     sctlr_el\el, x13
  isb
  ret
.endm

/* Invalidates the instruction caches, then programs the current level's registers. */
.macro program_this_el
  dsb     sy
  ic      iallu
  by_el   x1, 11f, 12f, 13f
11: program 1, vmalle1
12: program 2, alle2
13: program 3, alle3
.endm

.macro load_state
  ldp     x13, x14, [x0]
  ldp     x15, x16, [x0, #16]
  ldr     x17, [x0, #32]
.endm

/* mmu_enable(const Mmu_state *x0) */
  .globl mmu_enable
  .type mmu_enable, %function
mmu_enable:
  load_state
  /* The loader's writable data was written with the data cache off: drop any line a previous
   * stage left for it, so that the first cached read sees memory. */
  mrs     x1, ctr_el0
  ubfx    x1, x1, #16, #4
  mov     x2, #4
  lsl     x2, x2, x1              /* smallest data cache line, in bytes */
  adrp    x3, __data_start
  add     x3, x3, :lo12:__data_start
  adrp    x4, __loader_end
  add     x4, x4, :lo12:__loader_end
1:
  dc      ivac, x3
  add     x3, x3, x2
  cmp     x3, x4
  b.lo    1b
  program_this_el
  .size mmu_enable, . - mmu_enable

/* Clears M and C in the level's SCTLR: from here on data accesses are device accesses. */
.macro caches_off el
  mrs     x2, sctlr_el\el
  mov     x3, #(SCTLR_M | SCTLR_C)
  bic     x2, x2, x3
  msr     sctlr_el\el, x2
  isb
  b       9f
.endm

/* mmu_disable(const Mmu_state *x0): *x0 is read before the data cache goes off, since its
 * latest value may be in a dirty line; nothing touches memory until the lines are written. */
  .globl mmu_disable
  .type mmu_disable, %function
mmu_disable:
  load_state
  dsb     sy
  by_el   x1, 1f, 2f, 3f
1: caches_off 1
2: caches_off 2
3: caches_off 3
9:
  dcache_by_set_way cisw
  program_this_el
  .size mmu_disable, . - mmu_disable

  .section .page_tables, "aw", %nobits
  .balign 4096
  .globl page_table_pool
page_table_pool:
  .skip   PAGE_TABLE_POOL_SIZE * 4096

  .section .rodata
  .balign 4
  .globl page_table_pool_size
page_table_pool_size:
  .long   PAGE_TABLE_POOL_SIZE
