/*
 * The two entry points.  Both apply the image's R_AARCH64_RELATIVE relocations for the address
 * the image runs at before any C++ code runs: virtual tables, the static initialiser table and
 * every pointer in initialised data hold link-time addresses until then.  The entry contracts
 * are at the top of head.S.
 *
 * Registers each path keeps, and for how long:
 *
 *   path  register  holds                                  kept
 *   both  x18       never written here (UEFI: the          until compiled code runs: the
 *                   platform's register; _start's "MZ"     compiler may take it as a scratch
 *                   instruction only compares it)          register (no -ffixed-x18)
 *   UEFI  x0, x1    image handle, system table             on the stack at [sp, #16] across
 *                                                          _relocate, then handed to efi_main
 *   UEFI  x29, x30  the firmware's frame and return        on the stack until the ret that
 *                   address                                gives a failed relocation or
 *                                                          efi_main's status back
 *   UEFI  sp        the firmware's stack                   the whole boot
 *   raw   x19-x22   the firmware's x0-x3 (x0: the device   from the first instructions until
 *                   tree address)                          stored into boot_args (label 5)
 *   raw   x9        the address the image runs at          the relocation loop
 *   raw   x0, x1    cursor and end of .bss, then of the    the clearing, then the relocation
 *                   relocation table (x2: the bytes of     loop
 *                   .bss left to clear)
 *   raw   x10       the last offset in the loader a        the relocation loop
 *                   relocated word may start at
 *   raw   sp        raw_stack_top (the firmware's sp is    for good: the raw path never
 *                   dropped)                               returns to the firmware
 *   raw   x9-x11    exception_vectors_install's scratch    its few instructions
 *
 * The raw path saves none of the firmware's callee-saved registers: nothing returns to it.
 */
#define R_AARCH64_RELATIVE 1027
/* The BRK immediate of a relocation entry outside the loader ("RL"): ESR 0xf200524c. */
#define BRK_RELOCATION_OUTSIDE 0x524c
#define RAW_STACK_SIZE     0x10000

  .text

/* UEFI: x0 = image handle, x1 = system table.  gnu-efi's _relocate applies the relocations
 * through _DYNAMIC; a failure goes back to the firmware without calling efi_main. */
  .globl efi_entry
  .type efi_entry, %function
efi_entry:
  stp     x29, x30, [sp, #-32]!
  mov     x29, sp
  stp     x0, x1, [sp, #16]
  mov     x2, x0
  mov     x3, x1
  adrp    x0, __image_base
  add     x0, x0, :lo12:__image_base
  adrp    x1, _DYNAMIC
  add     x1, x1, :lo12:_DYNAMIC
  bl      _relocate
  cbnz    x0, 1f
  ldp     x0, x1, [sp, #16]
  bl      efi_main
1:
  ldp     x29, x30, [sp], #32
  ret
  .size efi_entry, . - efi_entry

/* Raw: mask interrupts, install the exception vectors (vectors.S), take our own stack, clear
 * the zero-initialised data, relocate, save the four argument registers, mark the vectors
 * ready, then continue in C++. */
  .globl raw_entry
  .type raw_entry, %function
raw_entry:
  msr     daifset, #0xf
  bl      exception_vectors_install   /* keeps x0-x3; needs no stack */
  mov     x19, x0
  mov     x20, x1
  mov     x21, x2
  mov     x22, x3
  adrp    x0, raw_stack_top
  add     x0, x0, :lo12:raw_stack_top
  mov     sp, x0

  adrp    x0, __bss_start
  add     x0, x0, :lo12:__bss_start
  adrp    x1, __bss_end
  add     x1, x1, :lo12:__bss_end
  sub     x2, x1, x0              /* both bounds are 16-byte aligned */
1:                                /* 16 bytes at a time up to a multiple of 64 left ... */
  tst     x2, #63
  b.eq    2f
  stp     xzr, xzr, [x0], #16
  sub     x2, x2, #16
  b       1b
2:                                /* ... then 64 a round */
  cbz     x2, 4f
  stp     xzr, xzr, [x0], #64
  stp     xzr, xzr, [x0, #-48]
  stp     xzr, xzr, [x0, #-32]
  stp     xzr, xzr, [x0, #-16]
  sub     x2, x2, #64
  b       2b
4:
  adrp    x9, __image_base
  add     x9, x9, :lo12:__image_base
  adrp    x10, __loader_end
  add     x10, x10, :lo12:__loader_end
  sub     x10, x10, x9
  sub     x10, x10, #8            /* the highest offset a relocated word may start at */
  adrp    x0, __rela_start
  add     x0, x0, :lo12:__rela_start
  adrp    x1, __rela_end
  add     x1, x1, :lo12:__rela_end
3:
  cmp     x0, x1
  b.hs    5f
  ldp     x2, x3, [x0], #24       /* r_offset, r_info */
  cmp     x3, #R_AARCH64_RELATIVE
  b.ne    3b                      /* the build refuses images with other types */
  /* A word outside the loader's own code and data, or off its 8-byte alignment (a fault with
   * the MMU off), is not written: the loader stops here (x2: the entry's r_offset), and the
   * vectors, not ready yet, report it in one line and reset. */
  cmp     x2, x10
  b.hi    7f
  tst     x2, #7
  b.ne    7f
  ldur    x4, [x0, #-8]           /* r_addend */
  add     x4, x4, x9
  str     x4, [x9, x2]
  b       3b
7:
  brk     #BRK_RELOCATION_OUTSIDE
5:
  adrp    x0, boot_args
  add     x0, x0, :lo12:boot_args
  stp     x19, x20, [x0]
  stp     x21, x22, [x0, #16]
  adrp    x0, exception_state         /* relocated and cleared: the handler may run */
  mov     w1, #1
  str     w1, [x0, :lo12:exception_state]
  bl      raw_main
6:
  wfe
  b       6b
  .size raw_entry, . - raw_entry

  /* The stack needs no clearing: it lies behind the zero-initialised data, still inside the
   * file and before the loader's end (see the linker script). */
  .section .raw_stack, "aw", %nobits
  .balign 16
raw_stack:
  .skip   RAW_STACK_SIZE
raw_stack_top:
