/* Entry of the copy-routine check: QEMU's raspi3b firmware stub jumps here (0x80000) at EL2 with
 * the MMU and caches off, as the loader runs.  The check needs no zeroed data and no stack
 * beyond the one below the image. */
  .section .text.entry, "ax"
  .globl _start
_start:
  ldr     x0, =0x80000
  mov     sp, x0
  bl      check_main
1:
  wfe
  b       1b
