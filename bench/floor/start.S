/*
 * The floor: a raw program that QEMU starts where it starts the loader, performs only the copies,
 * zero fills and LZ4 decodes the loader cannot avoid for one boot image (read from the copy table
 * the bench script writes into this program's image), reads the generic timer as the example
 * kernel does at its entry, reports on the mini UART and resets through the watchdog.
 *
 * Like the loader's copy phase it runs with the MMU and caches on (an identity map of the first
 * 4 GiB: RAM normal write-back, the peripherals from 0x3f000000 on device memory), because
 * liblz4's decoder makes unaligned accesses, which fault in device memory.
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
  /* Level 1: entry 0 the level 2 table, entries 1-3 device blocks of 1 GiB. */
  adr     x0, level1
  adr     x1, level2
  orr     x2, x1, #3
  str     x2, [x0]
  mov     x3, #1
  mov     x5, #0x405              /* block, AttrIndx 1 (device), AF */
6:
  lsl     x2, x3, #30
  orr     x2, x2, x5
  str     x2, [x0, x3, lsl #3]
  add     x3, x3, #1
  cmp     x3, #4
  b.lo    6b
  /* Level 2: 2 MiB blocks, normal inner shareable below 0x3f000000, device above. */
  mov     x3, #0
7:
  lsl     x2, x3, #21
  cmp     x3, #504
  mov     x4, #0x701              /* block, AttrIndx 0 (normal), inner shareable, AF */
  mov     x5, #0x405
  csel    x4, x4, x5, lo
  orr     x2, x2, x4
  str     x2, [x1, x3, lsl #3]
  add     x3, x3, #1
  cmp     x3, #512
  b.lo    7b
  mov     x0, #0xff               /* attribute 0 normal write-back, attribute 1 device nGnRnE */
  msr     mair_el2, x0
  ldr     x0, =0x80803520         /* T0SZ 32, walks write-back inner shareable, 4 KiB, RES1 */
  msr     tcr_el2, x0
  adr     x0, level1
  msr     ttbr0_el2, x0
  dsb     sy
  tlbi    alle2
  dsb     sy
  isb
  mrs     x0, sctlr_el2
  orr     x0, x0, #(1 << 0)       /* MMU */
  orr     x0, x0, #(1 << 2)       /* data cache */
  orr     x0, x0, #(1 << 12)      /* instruction cache */
  bic     x0, x0, #(1 << 1)       /* no alignment checks */
  bic     x0, x0, #(1 << 19)      /* WXN */
  msr     sctlr_el2, x0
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
  tbnz    x2, #63, 8f             /* an LZ4 frame of x2 & ~(1 << 63) bytes decoded to x0 */
  bl      floor_move
  b       4f
8:
  bic     x2, x2, #(1 << 63)
  bl      floor_decode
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

  .section .bss.tables, "aw", %nobits
  .balign 4096
level1:
  .skip   4096
level2:
  .skip   4096

  .section .table, "a"
  .balign 8
  .globl copy_table
copy_table:
  .ascii  "FLOORTAB"
  .quad   0
  .skip   24 * 320                /* room for the entries the bench script writes (127 modules) */
