/* Entry of the cache-off check: QEMU's raspi3b firmware stub jumps here (0x80000) at EL2 with the
 * MMU and caches off.  The stack lies below the image; nothing needs zeroed data. */
  .section .text.entry, "ax"
  .globl _start
_start:
  ldr     x0, =0x80000
  mov     sp, x0
  bl      check_el2
1:
  wfe
  b       1b

/* Where check_el2 drops to EL1 (eret with SP_EL1 set): the EL1 half of the check. */
  .text
  .globl el1_entry
el1_entry:
  bl      check_el1
1:
  wfe
  b       1b

/* uint64_t call_checked(void): runs clean_caches_mmu_off with x13-x29 set to known values and
 * returns a mask of what it changed: bit n for xn, bit 31 for the stack pointer.  The routine
 * may use x0-x12 only. */
  .globl call_checked
call_checked:
  stp     x29, x30, [sp, #-96]!
  stp     x19, x20, [sp, #16]
  stp     x21, x22, [sp, #32]
  stp     x23, x24, [sp, #48]
  stp     x25, x26, [sp, #64]
  stp     x27, x28, [sp, #80]
  .irp n, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28
  movz    x\n, #\n
  movk    x\n, #0xc0de, lsl #48
  .endr
  mov     x29, sp
  bl      clean_caches_mmu_off
  mov     x0, #0
  .irp n, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28
  movz    x1, #\n
  movk    x1, #0xc0de, lsl #48
  cmp     x\n, x1
  b.eq    1f
  orr     x0, x0, #(1 << \n)
1:
  .endr
  mov     x1, sp
  cmp     x29, x1
  b.eq    2f
  orr     x0, x0, #(1 << 31)
2:
  ldp     x19, x20, [sp, #16]
  ldp     x21, x22, [sp, #32]
  ldp     x23, x24, [sp, #48]
  ldp     x25, x26, [sp, #64]
  ldp     x27, x28, [sp, #80]
  ldp     x29, x30, [sp], #96
  ret
