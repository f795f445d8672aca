/*
 * Entry of the example kernel.  The loader calls the entry as a plain function, without
 * arguments, on its own stack, with MMU and caches as the firmware left them.  The kernel keeps
 * the loader's callee-saved registers and stack (so that the "-return" test can go back), takes
 * a stack of its own, applies its relative relocations for wherever the loader put it, and
 * continues in C++.
 */
#define R_AARCH64_RELATIVE 1027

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

  .bss
  .balign 16
  .skip   0x8000
kernel_stack_top:
