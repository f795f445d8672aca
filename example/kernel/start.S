/*
 * Entry of the example kernel.  The loader calls the entry as a plain function, without
 * arguments, on its own stack, with MMU and caches as the firmware left them.  The kernel keeps
 * the loader's callee-saved registers and stack (so that the "-return" test can go back), takes
 * a stack of its own, applies its relative relocations for wherever the loader put it, and
 * continues in C++.
 */
#define R_AARCH64_RELATIVE 1027

  /* The symbol table's file entry: without it the assembler names the compiler's temporary
   * object, a new name on every build, and the image would differ from build to build. */
  .file   "start.S"

  .section .text.entry, "ax"
  .globl _start
_start:
  mrs     x9, cntvct_el0          /* first thing: the generic timer, for boot-time figures */
  stp     x29, x30, [sp, #-32]!
  stp     x19, x20, [sp, #16]
  mov     x29, sp
  mov     x19, sp
  mov     x20, x9
  adrp    x0, kernel_stack_top
  add     x0, x0, :lo12:kernel_stack_top
  mov     sp, x0

  /* The relative relocations, applied here: the symbol tells bootimage's check so. */
  .globl  wz_relocates_itself
wz_relocates_itself:
  adrp    x9, _start
  add     x9, x9, :lo12:_start
  ldr     x10, =KERNEL_LINK_BASE /* link address of _start: a number, never relocated */
  sub     x9, x9, x10             /* x9 = load offset */
  adrp    x0, __rela_start
  add     x0, x0, :lo12:__rela_start
  adrp    x1, __rela_end
  add     x1, x1, :lo12:__rela_end
1:
  cmp     x0, x1
  b.hs    2f
  ldp     x2, x3, [x0], #24
  cmp     x3, #R_AARCH64_RELATIVE
  b.ne    1b
  ldur    x4, [x0, #-8]
  add     x4, x4, x9
  str     x4, [x2, x9]
  b       1b
2:
  mov     x0, x20
  add     x1, x19, #32            /* the loader's stack pointer at the entry */
  bl      kernel_main
  mov     sp, x19                 /* kernel_main returned: back to the loader */
  ldp     x19, x20, [sp, #16]
  ldp     x29, x30, [sp], #32
  ret

/*
 * Where a started core begins: the spin-table release (x0 = 0) or PSCI CPU_ON (x0 = the
 * context id), at the boot core's exception level with MMU and caches off.  It needs no stack:
 * it writes its MPIDR_EL1, CurrentEL and x0 into core_report (cores.cc), sets the record's
 * last word to 1 when the rest is written, and waits for events for ever.  The boot core starts
 * one core at a time and prints the report.
 */
  .text
  .globl secondary_entry
secondary_entry:
  adrp    x1, core_report
  add     x1, x1, :lo12:core_report
  mrs     x2, mpidr_el1
  mrs     x3, CurrentEL
  stp     x2, x3, [x1]
  str     x0, [x1, #16]
  dsb     sy                      /* the report before its flag */
  mov     x4, #1
  str     x4, [x1, #24]
  dsb     sy
  sev
3:
  wfe
  b       3b

  .bss
  .balign 16
  .skip   0x8000
kernel_stack_top:
