/*
 * clean_caches_mmu_off: clean every data or unified cache level up to the level of coherency by
 * set/way, invalidate the instruction caches, then turn MMU, data and instruction caches off at
 * the current exception level.  Lines are cleaned, not invalidated, and only this level's
 * translation regime is switched off.  Uses only x0-x12 and returns normally.
 */
  .text
  .globl clean_caches_mmu_off
  .type clean_caches_mmu_off, %function
clean_caches_mmu_off:
  mrs     x0, clidr_el1
  ubfx    x1, x0, #24, #3         /* x1 = level of coherency */
  cbz     x1, 5f
  mov     x2, #0                  /* x2 = level L */
1:
  add     x3, x2, x2, lsl #1      /* 3L */
  lsr     x4, x0, x3
  and     x4, x4, #7              /* cache type of level L */
  cmp     x4, #2
  b.lt    4f                      /* none or instruction only */
  lsl     x5, x2, #1              /* 2L: CSSELR value and set/way level field */
  msr     csselr_el1, x5
  isb
  mrs     x6, ccsidr_el1
  and     x7, x6, #7
  add     x7, x7, #4              /* line-size shift */
  ubfx    x8, x6, #3, #10         /* ways - 1 */
  ubfx    x9, x6, #13, #15        /* sets - 1 */
  clz     w10, w8                 /* way shift; clz of 0 is 32 ... */
  and     w10, w10, #31           /* ... taken modulo 32, so one way uses shift 0 */
2:                                /* for each way, highest first */
  mov     x11, x9
3:                                /* for each set, highest first */
  lsl     x12, x8, x10
  orr     x12, x12, x5
  lsl     x4, x11, x7
  orr     x12, x12, x4
  dc      csw, x12
  subs    x11, x11, #1
  b.ge    3b
  subs    x8, x8, #1
  b.ge    2b
4:
  add     x2, x2, #1
  cmp     x2, x1
  b.lt    1b
5:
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
