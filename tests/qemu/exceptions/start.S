/*
 * Entry of the exception check: QEMU's raspi3b firmware stub jumps here (0x80000) at EL2 with
 * the MMU off.  The stack lies below the image.  The cause_* routines each raise one exception
 * kind; check.cc runs them through the loader's vectors and report (vectors.S,
 * exception_report.target.cc) and continues with the next case from its own reset.
 */
#define SCTLR_A (1 << 1)
#define HCR_RW  (1 << 31)        /* EL1 is AArch64 */
#define HCR_VSE (1 << 8)         /* a virtual SError is pending for EL1 */
#define HCR_AMO (1 << 5)         /* SErrors go to EL2, virtual ones to EL1 */

  .section .text.entry, "ax"
  .globl _start
_start:
  ldr     x0, =0x80000
  mov     sp, x0
  bl      check_main
1:
  wfe
  b       1b

  .text
/* continue_at(sp, function): a fresh stack and a jump, as after a reset. */
  .globl continue_at
  .type continue_at, %function
continue_at:
  mov     sp, x0
  br      x1
  .size continue_at, . - continue_at

.macro cause name
  .globl \name
  .type \name, %function
\name:
.endm
.macro end name
  .size \name, . - \name
.endm

/* A store to 0x80_0000_0000, where raspi3b has nothing: the fault of a preset of RAM the board
 * lacks.  The store is the routine's second instruction. */
cause cause_data_abort
  movz    x0, #0x80, lsl #32
  str     xzr, [x0]
  b       .
end cause_data_abort

/* A branch to 0x80_0000_0000. */
cause cause_instruction_abort
  movz    x0, #0x80, lsl #32
  br      x0
end cause_instruction_abort

/* The first instruction is undefined. */
cause cause_undefined
  udf     #0
  b       .
end cause_undefined

/* The stack pointer at 0x80_0000_0000, then an undefined instruction (the third): the report
 * must not need the stack of the code that faulted. */
cause cause_broken_stack
  movz    x0, #0x80, lsl #32
  mov     sp, x0
  udf     #0
  b       .
end cause_broken_stack

/* Alignment checks on (the MMU stays off), then an 8-byte load from an odd address (x0) as
 * the fifth instruction. */
cause cause_alignment_fault
  mrs     x1, sctlr_el2
  orr     x1, x1, #SCTLR_A
  msr     sctlr_el2, x1
  isb
  ldr     x1, [x0]
  b       .
end cause_alignment_fault

/* To EL1 with a virtual SError pending, the loader's vectors installed there, then SError
 * unmasked: it is taken at EL1 between the unmask and the branch to itself. */
cause cause_serror
  ldr     x0, =(HCR_RW | HCR_AMO | HCR_VSE)
  msr     hcr_el2, x0
  mov     x0, sp
  msr     sp_el1, x0
  mov     x0, #0x3c5              /* EL1h, everything masked */
  msr     spsr_el2, x0
  adr     x0, 1f
  msr     elr_el2, x0
  isb
  eret
1:
  bl      exception_vectors_install
  msr     daifclr, #4
  isb
  b       .
end cause_serror

/* An undefined instruction in read-only data, where no function of the symbol table lies. */
  .section .rodata
  .balign 4
  .globl data_word
data_word:
  udf     #0
  .text

/* Clears SCTLR_EL2.A again (after the alignment case). */
  .globl alignment_checks_off
alignment_checks_off:
  mrs     x0, sctlr_el2
  bic     x0, x0, #SCTLR_A
  msr     sctlr_el2, x0
  isb
  ret
