/*
 * Entry of the set/way walk check: QEMU's raspi3b firmware stub jumps here (0x80000) at EL2.
 * EL2 traps every set/way instruction of EL1 (HCR_EL2.TSW) and records its operand and encoding,
 * and traps the cache identification registers (HCR_EL2.TID2) to report either the processor's
 * geometry or a made-up one (check.cc);
 * the check then runs at EL1 and walks the data caches with the loader's set/way macro, once
 * with each operation the loader uses.  The stack lies below the image; the trace lies at
 * TRACE, well above the program.
 */
#include "set_way.h"
#include "trap_frame.h"

#define TRACE 0x1000000          /* uint64_t count, then (ISS, operand) pairs */
#define HCR_RW (1 << 31)         /* EL1 is AArch64 */
#define HCR_TSW (1 << 22)        /* trap data cache maintenance by set/way */
#define HCR_TID2 (1 << 17)       /* trap CTR, CCSIDR, CLIDR and CSSELR: id_register answers */
#define EC_SYSREG 0x18           /* ESR_EL2 class: trapped MSR, MRS or system instruction */

  .section .text.entry, "ax"
  .globl _start
_start:
  ldr     x0, =0x80000
  mov     sp, x0
  adr     x0, el2_vectors
  msr     vbar_el2, x0
  ldr     x0, =TRACE
  str     xzr, [x0]
  ldr     x0, =(HCR_RW | HCR_TSW | HCR_TID2)
  msr     hcr_el2, x0
  ldr     x0, =0x70000
  msr     sp_el1, x0
  mov     x0, #0x3c5              /* EL1h, exceptions masked */
  msr     spsr_el2, x0
  adr     x0, el1_entry
  msr     elr_el2, x0
  isb
  eret

el1_entry:
  bl      check_main
1:
  wfe
  b       1b

/* The walks under test. */
  .text
  .globl walk_clean
walk_clean:
  dcache_by_set_way csw
  ret
  .globl walk_clean_invalidate
walk_clean_invalidate:
  dcache_by_set_way cisw
  ret

/* A trapped instruction from EL1: record ISS and the value of its register, step over it. */
el2_trap:
  push_frame
  mrs     x0, esr_el2
  ubfx    x1, x0, #26, #6
  cmp     x1, #EC_SYSREG
  b.ne    .                       /* anything else: stop here (the test times out) */
  ubfx    x1, x0, #10, #4         /* CRn: 0 for the cache identification registers */
  cbz     x1, id_trap
  ubfx    x1, x0, #5, #5          /* Rt */
  ldr     x2, [sp, x1, lsl #3]
  and     x0, x0, #0x1ffffff      /* ISS */
  ldr     x3, =TRACE
  ldr     x4, [x3]
  add     x5, x3, #8
  add     x5, x5, x4, lsl #4
  stp     x0, x2, [x5]
  add     x4, x4, #1
  str     x4, [x3]
  mrs     x0, elr_el2
  add     x0, x0, #4
  msr     elr_el2, x0
  pop_frame
  eret

/* A trapped access of CTR, CCSIDR, CLIDR or CSSELR: id_register(ISS, the register's value)
 * answers what a read gives; Rt 31 (xzr) keeps nothing. */
id_trap:
  ubfx    x19, x0, #5, #5         /* Rt (x19 is in the frame) */
  ldr     x1, [sp, x19, lsl #3]
  and     x0, x0, #0x1ffffff
  bl      id_register
  cmp     x19, #31
  b.eq    1f
  mrs     x1, esr_el2
  tbz     x1, #0, 1f              /* direction 0: a write, nothing to give back */
  str     x0, [sp, x19, lsl #3]
1:
  mrs     x0, elr_el2
  add     x0, x0, #4
  msr     elr_el2, x0
  pop_frame
  eret

  lower_sync_vectors el2_vectors, el2_trap
