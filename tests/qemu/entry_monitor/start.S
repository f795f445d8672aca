/*
 * An EL3 monitor below the loader on raspi3b (QEMU enters an ELF at EL3 on every core).  Core
 * 0 sets non-reset values in the controls the loader must give back (monitor.cc), then enters
 * the loader's raw image at 0x80000 with x0 = 0, as the firmware would, at EL2, or at EL1 when
 * the word at ENTRY_EL (set by the test with QEMU's generic loader) is 1.  The other cores wait
 * at that level in the firmware's spin table (core n polls 0xd8 + 8 n and jumps to a non-zero
 * address with x0 = 0).  Accesses of CPTR_EL2 and CPACR_EL1 below EL3 trap to the monitor
 * (CPTR_EL3.TCPAC), which reports the entry level's state at each and performs it.
 */
#include "trap_frame.h"

#define SCR_NS_RW_HCE ((1 << 10) | (1 << 8) | (1 << 0))
#define CPTR_TCPAC (1 << 31)
#define ENTRY_EL 0x3c0ff000
#define HCR_RW (1 << 31)

  .section .text.entry, "ax"
  .globl _start
_start:
  mrs     x19, mpidr_el1
  and     x19, x19, #0xff
  adr     x0, stacks_top
  sub     x0, x0, x19, lsl #12    /* 4 KiB of EL3 stack a core */
  mov     sp, x0
  adr     x0, el3_vectors
  msr     vbar_el3, x0
  ldr     x0, =SCR_NS_RW_HCE
  msr     scr_el3, x0
  ldr     x0, =CPTR_TCPAC
  msr     cptr_el3, x0
  isb
  ldr     x0, =HCR_RW         /* EL1 in AArch64 */
  msr     hcr_el2, x0
  ldr     x20, =ENTRY_EL
  ldr     w20, [x20]
  cmp     w20, #1
  mov     x0, #0x3c9              /* EL2h, exceptions masked */
  mov     x1, #0x3c5              /* EL1h, exceptions masked */
  csel    x0, x1, x0, eq
  msr     spsr_el3, x0
  cbnz    x19, 1f
  mov     w0, w20
  bl      monitor_set_state       /* core 0: the values the loader must keep */
  ldr     x1, =0x80000
  b       2f
1:
  adr     x1, spin
2:
  msr     elr_el3, x1
  mov     x0, #0
  eret

/* At the entry level: the spin table. */
spin:
  mrs     x1, mpidr_el1
  and     x1, x1, #0xff
  mov     x2, #0xd8
  add     x2, x2, x1, lsl #3
1:
  wfe
  ldr     x1, [x2]
  cbz     x1, 1b
  mov     x0, #0
  br      x1

trap:
  push_frame
  mov     x0, sp
  mrs     x1, esr_el3
  mrs     x2, elr_el3
  bl      monitor_trap
  mrs     x0, elr_el3
  add     x0, x0, #4
  msr     elr_el3, x0
  pop_frame
  eret

  lower_sync_vectors el3_vectors, trap

  .bss
  .balign 16
  .skip   4 * 4096
stacks_top:
