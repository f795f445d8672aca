/*
 * The kernel kit for kernels written in assembly (.S files, which the C preprocessor reads):
 *
 *   #include "wz_kernel_asm.h"       (assemble with -Ikit -Ikernel_interface)
 *
 *   WZ_KERNEL_ENTRY kernel_main, 0x4000
 *   WZ_KIP_BEGIN
 *   WZ_KIP_STRING "my kernel 0.1"        (the banner first, then feature strings)
 *   WZ_KIP_STRING "arm:hyp"
 *   WZ_KIP_END
 *   WZ_KERNEL_OPTIONS
 *
 *   kernel_main:                         (fault reports: link kit/wz_faults.c too)
 *     stp x29, x30, [sp, #-16]!
 *     WZ_FAULTS_INSTALL
 *
 * The records go to the sections .wz.kip and .wz.kopts, which the linker-script fragment
 * wz_kernel.ld places; wz_kip and wz_kopts are global labels on them.  Offsets and values are
 * the loader's own (kip.h, kernel_options.h); docs/kernel-contract.md describes the fields.
 */
#ifndef WZ_KERNEL_ASM_H
#define WZ_KERNEL_ASM_H

#include "kernel_options.h"
#include "kernel_uart.h"
#include "kip.h"
#include "wz_kernel_layout.h"

/* The entry the loader calls as a plain function, on its own stack: moves to a stack of
 * stack_size bytes in .bss (a multiple of 4096), calls main and, should it return, goes back
 * to the loader. */
.macro WZ_KERNEL_ENTRY main, stack_size
  .pushsection .text.wz_entry, "ax"
  .globl _start
  .type _start, %function
_start:
  mov     x9, sp
  adrp    x10, wz_kernel_stack
  add     x10, x10, :lo12:wz_kernel_stack
  add     x10, x10, #\stack_size
  mov     sp, x10
  stp     x9, x30, [sp, #-16]!
  bl      \main
  ldp     x9, x30, [sp], #16
  mov     sp, x9
  ret
  .size _start, . - _start
  .popsection
  .pushsection .bss
  .balign 16
  .globl wz_kernel_stack
wz_kernel_stack:
  .skip   \stack_size
  .popsection
.endm

/* The kit's fault reports (kit/wz_faults.c, compiled and linked with the kernel; wz_kernel.h
 * says what they do): a call of wz_faults_install with the records above and the UART the
 * options record names, from code that has saved x30 (the call clobbers x0-x18 and x30). */
.macro WZ_FAULTS_INSTALL
  adrp    x0, wz_kip
  add     x0, x0, :lo12:wz_kip
  adrp    x1, wz_kopts
  add     x1, x1, :lo12:wz_kopts
  mov     x2, #0
  bl      wz_faults_install
.endm

/* The kernel info page of node 0: magic, version, strings offset, node, descriptor area. */
.macro WZ_KIP_BEGIN
  .pushsection .wz.kip, "aw"
  .balign WZ_KIP_PAGE_SIZE
  .globl wz_kip
wz_kip:
  .long   KIP_MAGIC
  .org    wz_kip + KIP_OFFSET_VERSION
  .quad   KIP_VERSION
  .org    wz_kip + KIP_OFFSET_VERSION_STRINGS
  .byte   WZ_KIP_STRINGS / 16
  .org    wz_kip + KIP_OFFSET_NODE
  .byte   0
  .org    wz_kip + KIP_OFFSET_MEM_INFO
  .long   WZ_KIP_SLOTS
  .long   WZ_KIP_DESCRIPTORS
  .org    wz_kip + WZ_KIP_STRINGS
.endm

.macro WZ_KIP_STRING text
  .asciz  "\text"
.endm

/* The empty string that ends the list, then the descriptor slots up to the end of the page
 * (".org" fails the assembly when the strings run into the slots). */
.macro WZ_KIP_END
  .byte   0
  .org    wz_kip + WZ_KIP_DESCRIPTORS
  .org    wz_kip + WZ_KIP_PAGE_SIZE
  .popsection
.endm

/* The kernel options record of node 0. */
.macro WZ_KERNEL_OPTIONS
  .pushsection .wz.kopts, "aw"
  .balign 8
  .globl wz_kopts
wz_kopts:
  .long   KOPTS_MAGIC
  .long   KOPTS_VERSION
  .org    wz_kopts + KOPTS_SIZE
  .popsection
.endm

#endif
