/*
 * Entry of the copy phase's sequence check: QEMU's raspi3b enters an ELF at EL3 on every core.
 * Core 0 runs the check at EL3, then at EL2 below an EL3 monitor, then at EL1 below an EL2
 * monitor; the other cores wait.  Each monitor takes the traps of the level below, hands the
 * trapped instruction to monitor_trap (check.cc), which records and performs it, and steps over
 * it.  Stacks: EL3 below 0x80000, EL2 below 0x70000, EL1 below 0x60000.
 */
#include "trap_frame.h"

  .section .text.entry, "ax"
  .globl _start
_start:
  mrs     x0, mpidr_el1
  tst     x0, #0xff
  b.ne    park
  ldr     x0, =0x80000
  mov     sp, x0
  adr     x0, el3_vectors
  msr     vbar_el3, x0
  isb
  bl      check_main
park:
  wfe
  b       park

/* drop_to(el x0, fn x1, sp x2): continues at fn at EL2 or EL1 (AArch64, SP_ELx, exceptions
 * masked); from EL3 or EL2. */
  .text
  .globl drop_to
drop_to:
  mrs     x3, CurrentEL
  cmp     x3, #0xc
  lsl     x4, x0, #2
  orr     x4, x4, #1              /* ELxh */
  orr     x4, x4, #0x3c0          /* DAIF */
  b.ne    1f
  msr     spsr_el3, x4
  msr     elr_el3, x1
  cmp     x0, #2
  b.ne    2f
  msr     sp_el2, x2
  eret
2:
  msr     sp_el1, x2
  eret
1:
  msr     spsr_el2, x4
  msr     elr_el2, x1
  msr     sp_el1, x2
  eret

/* A trap from the level below: all general registers to the stack (x0-x30, then a zero for
 * register 31), monitor_trap(frame, esr, elr, level), step over the instruction. */
.macro trap_entry el
  push_frame
  mov     x0, sp
  mrs     x1, esr_el\el
  mrs     x2, elr_el\el
  mov     x3, #\el
  bl      monitor_trap
  mrs     x0, elr_el\el
  add     x0, x0, #4
  msr     elr_el\el, x0
  pop_frame
  eret
.endm

.macro vectors el
trap_el\el:
  trap_entry \el
  .globl el\el\()_vectors
  lower_sync_vectors el\el\()_vectors, trap_el\el
.endm

  vectors 3
  vectors 2
