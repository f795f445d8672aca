/*
 * The block loops of block_copy.h with 128-bit register pairs: a 128-byte block in four load
 * pairs and four store pairs of q registers, the address updates folded into one pair of each,
 * 10 instructions a block (6 for a fill), where the 64-bit pairs of general registers take 18.
 * They run only while simd_block_copies is true: FP/SIMD is enabled at the loader's level and
 * RAM is normal memory (the raw entry's copy phase, or UEFI's own mapping), where accesses of
 * 16 bytes to 8-byte aligned addresses are allowed.  Only q0-q7 are used: the procedure call
 * standard lets a callee change them, and the compiled loader uses no FP/SIMD register at all.
 *
 * Arguments: x0 = destination, x1 = source (or the fill pattern), x2 = number of blocks (> 0).
 * Upwards, the pointers are the range's start; downwards, one past its end.  A block is read
 * whole before it is written, so the ranges may overlap as memmove allows.
 */
  .text

  .globl simd_copy_blocks_up
  .type simd_copy_blocks_up, %function
simd_copy_blocks_up:
1:
  ldp     q0, q1, [x1], #128
  ldp     q2, q3, [x1, #-96]
  ldp     q4, q5, [x1, #-64]
  ldp     q6, q7, [x1, #-32]
  stp     q0, q1, [x0], #128
  stp     q2, q3, [x0, #-96]
  stp     q4, q5, [x0, #-64]
  stp     q6, q7, [x0, #-32]
  subs    x2, x2, #1
  b.ne    1b
  ret
  .size simd_copy_blocks_up, . - simd_copy_blocks_up

  .globl simd_copy_blocks_down
  .type simd_copy_blocks_down, %function
simd_copy_blocks_down:
1:
  ldp     q0, q1, [x1, #-32]
  ldp     q2, q3, [x1, #-64]
  ldp     q4, q5, [x1, #-96]
  ldp     q6, q7, [x1, #-128]!
  stp     q0, q1, [x0, #-32]
  stp     q2, q3, [x0, #-64]
  stp     q4, q5, [x0, #-96]
  stp     q6, q7, [x0, #-128]!
  subs    x2, x2, #1
  b.ne    1b
  ret
  .size simd_copy_blocks_down, . - simd_copy_blocks_down

  .globl simd_fill_blocks
  .type simd_fill_blocks, %function
simd_fill_blocks:
  dup     v0.2d, x1
1:
  stp     q0, q0, [x0], #128
  stp     q0, q0, [x0, #-96]
  stp     q0, q0, [x0, #-64]
  stp     q0, q0, [x0, #-32]
  subs    x2, x2, #1
  b.ne    1b
  ret
  .size simd_fill_blocks, . - simd_fill_blocks

  /* False at entry (zero-initialised data); the copy phase sets it. */
  .bss
  .globl simd_block_copies
simd_block_copies:
  .byte   0
