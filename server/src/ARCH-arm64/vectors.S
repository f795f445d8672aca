/*
 * The raw entry's exception vectors (exception_vectors.h).  raw_entry installs them in its
 * first instructions, before anything that could fault, and marks them ready once the image is
 * relocated and its zero-initialised data cleared; they stay through the copy phase (table,
 * handler and stack lie in the loader's image, which is normal memory in the identity map, and
 * none of it cares whether the MMU is on) and are given back as found just before the kernel
 * entry.  The UEFI entry never installs them: the firmware's handlers stay.
 *
 * Each of the 16 entries puts its number (vector offset / 0x80) in x0 and goes to one common
 * path, which counts the nesting depth, takes the handler's own stack (the faulting code's may
 * be what broke) and calls report_exception with the kind and the depth, or before the vectors
 * are ready (the image not yet relocated) report_early_exception; neither returns.  Both end
 * in the board's reset, the third exception deep (one inside that reset's way out) too; only a
 * fourth, where even that faulted, stops the core in WFE instead of looping through the
 * vectors.  Everything here touches only x0-x4 and uses no memory before the stack is set but
 * the state word; the firmware's x0-x3 survive exception_vectors_install.
 *
 * Exception_state offsets: ready 0, depth 4, found_vbar 8, installed 16.
 */
#include "current_el.h"

#define STACK_SIZE 0x1000
#define DEEPEST    3          /* the report, one inside it, one inside its reset */

  .text
  .balign 2048
  .globl exception_vectors
  .type exception_vectors, %function
exception_vectors:
  .irp kind, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
  .balign 128
  mov     x0, #\kind
  b       exception_entry
  .endr
  .size exception_vectors, . - exception_vectors

  .type exception_entry, %function
exception_entry:
  adrp    x1, exception_state
  add     x1, x1, :lo12:exception_state
  ldr     w2, [x1, #4]            /* depth */
  add     w2, w2, #1
  str     w2, [x1, #4]
  cmp     w2, #DEEPEST
  b.hi    9f
  adrp    x3, exception_stack_top
  add     x3, x3, :lo12:exception_stack_top
  mov     sp, x3                  /* exception entry selected SP_ELx */
  ldr     w3, [x1]                /* ready */
  mov     w1, w2
  cbz     w3, 1f
  bl      report_exception
1:
  bl      report_early_exception
9:
  wfe
  b       9b
  .size exception_entry, . - exception_entry

/* exception_vectors_install(): VBAR of the current level found in exception_state.found_vbar,
 * then pointed at the table.  Leaf; x9-x11 only, no stack. */
  .globl exception_vectors_install
  .type exception_vectors_install, %function
exception_vectors_install:
  adrp    x9, exception_vectors
  add     x9, x9, :lo12:exception_vectors
  by_el   x10, 1f, 2f, 3f
1:
  mrs     x11, vbar_el1
  msr     vbar_el1, x9
  b       4f
2:
  mrs     x11, vbar_el2
  msr     vbar_el2, x9
  b       4f
3:
  mrs     x11, vbar_el3
  msr     vbar_el3, x9
4:
  isb
  adrp    x9, exception_state
  add     x9, x9, :lo12:exception_state
  str     x11, [x9, #8]
  mov     w10, #1
  str     w10, [x9, #16]
  ret
  .size exception_vectors_install, . - exception_vectors_install

/* exception_vectors_restore(): VBAR back to what install found; nothing if never installed. */
  .globl exception_vectors_restore
  .type exception_vectors_restore, %function
exception_vectors_restore:
  adrp    x9, exception_state
  add     x9, x9, :lo12:exception_state
  ldr     w10, [x9, #16]
  cbz     w10, 9f
  ldr     x11, [x9, #8]
  by_el   x10, 1f, 2f, 3f
1:
  msr     vbar_el1, x11
  b       8f
2:
  msr     vbar_el2, x11
  b       8f
3:
  msr     vbar_el3, x11
8:
  isb
9:
  ret
  .size exception_vectors_restore, . - exception_vectors_restore

  /* In the file's data, so that it reads 0 from the first instruction on, before .bss is
   * cleared. */
  .data
  .balign 8
  .globl exception_state
  .type exception_state, %object
exception_state:
  .long   0, 0                    /* ready, depth */
  .quad   0                       /* found_vbar */
  .long   0, 0                    /* installed, padding */
  .size exception_state, . - exception_state

  /* Not cleared, like the raw entry's stack (see the linker script). */
  .section .raw_stack, "aw", %nobits
  .balign 16
  .skip   STACK_SIZE
exception_stack_top:
