/*
 * The floor: a raw program that QEMU starts where it starts the loader, performs only the copies
 * and zero fills the loader cannot avoid for one boot image (read from the copy table the bench script writes
 * into this program's image), reads the generic timer as the example kernel does at its entry,
 * reports on the mini UART and resets through the watchdog.
 */
  .section .text.entry, "ax"
  .globl _start
_start:
  ldr     x0, =0x80000
  mov     sp, x0
  mrs     x0, cptr_el2            /* FP/SIMD untrapped (TFP) for the 128-bit loops */
  bic     x0, x0, #(1 << 10)
  msr     cptr_el2, x0
  isb
  adr     x19, copy_table
  ldr     x20, [x19, #8]          /* entry count */
  add     x19, x19, #16
1:
  cbz     x20, 2f
  ldp     x0, x1, [x19]           /* destination, source (all ones: a zero fill) */
  ldr     x2, [x19, #16]          /* size */
  add     x19, x19, #24
  cmn     x1, #1
  b.eq    3f
  bl      floor_move
  b       4f
3:
  mov     x1, x2
  bl      floor_zero
4:
  sub     x20, x20, #1
  b       1b
2:
  mrs     x0, cntvct_el0          /* what the kernel reads first at its entry */
  mrs     x1, cntfrq_el0
  bl      floor_report
5:
  wfe
  b       5b

  .section .table, "a"
  .balign 8
  .globl copy_table
copy_table:
  .ascii  "FLOORTAB"
  .quad   0
  .skip   24 * 320                /* room for the entries the bench script writes (127 modules) */
