/* Entry of the copy-routine check: QEMU's raspi3b firmware stub jumps here (0x80000) at EL2 with
 * the MMU and caches off, as the loader runs before and after its copy phase.  The check needs no zeroed data and no stack
 * beyond the one below the image. */
  .section .text.entry, "ax"
  .globl _start
_start:
  ldr     x0, =0x80000
  mov     sp, x0
  mrs     x0, cptr_el2            /* FP/SIMD untrapped (TFP): the wide block loops run too */
  bic     x0, x0, #(1 << 10)
  msr     cptr_el2, x0
  isb
  bl      check_main
1:
  wfe
  b       1b
