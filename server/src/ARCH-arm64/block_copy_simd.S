/*
 * The block loops of block_copy.h with the fewest-instruction loops known: LD1 and ST1 of four
 * 128-bit registers move 64 bytes an instruction, the address update folded in; 64 of each
 * and the loop's count and branch move 4 KiB in 130 instructions (66 for a fill), where the
 * 64-bit pairs of general registers take 576.  Blocks that do not make up 4 KiB go 128 bytes
 * a round.  They run only while simd_block_copies is true: FP/SIMD is enabled at the loader's
 * level and RAM is normal memory (the raw entry's copy phase, or UEFI's own mapping).  LD1 and
 * ST1 of byte elements need no alignment.  Only v0-v3 are used: the procedure call standard
 * lets a callee change them, and the compiled loader uses no FP/SIMD register at all.
 *
 * Arguments: x0 = destination, x1 = source (or the fill pattern), x2 = number of 128-byte
 * blocks (> 0).  Upwards, the pointers are the range's start; downwards, one past its end.
 * Each 64 bytes are read before they are written, and in the direction of the copy no later
 * read reaches what an earlier store wrote, so the ranges may overlap as memmove allows.
 */
#include "block_rounds.h"

  .text

  .globl simd_copy_blocks_up
  .type simd_copy_blocks_up, %function
simd_copy_blocks_up:
  lsl     x2, x2, #7              /* bytes */
  block_rounds x2, "ld1 {v0.16b-v3.16b}, [x1], #64", "st1 {v0.16b-v3.16b}, [x0], #64"
  cbz     x2, 9f
3:
  ld1     {v0.16b-v3.16b}, [x1], #64
  st1     {v0.16b-v3.16b}, [x0], #64
  ld1     {v0.16b-v3.16b}, [x1], #64
  st1     {v0.16b-v3.16b}, [x0], #64
  subs    x2, x2, #128
  b.ne    3b
9:
  ret
  .size simd_copy_blocks_up, . - simd_copy_blocks_up

  .globl simd_copy_blocks_down
  .type simd_copy_blocks_down, %function
simd_copy_blocks_down:
  lsl     x2, x2, #7
  mov     x3, #-64                /* the step down, by register */
  sub     x0, x0, #64             /* each access covers the 64 bytes from its address on */
  sub     x1, x1, #64
  block_rounds x2, "ld1 {v0.16b-v3.16b}, [x1], x3", "st1 {v0.16b-v3.16b}, [x0], x3"
  cbz     x2, 9f
3:
  ld1     {v0.16b-v3.16b}, [x1], x3
  st1     {v0.16b-v3.16b}, [x0], x3
  ld1     {v0.16b-v3.16b}, [x1], x3
  st1     {v0.16b-v3.16b}, [x0], x3
  subs    x2, x2, #128
  b.ne    3b
9:
  ret
  .size simd_copy_blocks_down, . - simd_copy_blocks_down

  .globl simd_fill_blocks
  .type simd_fill_blocks, %function
simd_fill_blocks:
  dup     v0.2d, x1
  mov     v1.16b, v0.16b
  mov     v2.16b, v0.16b
  mov     v3.16b, v0.16b
  lsl     x2, x2, #7
  block_rounds x2, "st1 {v0.16b-v3.16b}, [x0], #64"
  cbz     x2, 9f
3:
  st1     {v0.16b-v3.16b}, [x0], #64
  st1     {v0.16b-v3.16b}, [x0], #64
  subs    x2, x2, #128
  b.ne    3b
9:
  ret
  .size simd_fill_blocks, . - simd_fill_blocks

  /* False at entry (zero-initialised data); the copy phase sets it. */
  .bss
  .globl simd_block_copies
simd_block_copies:
  .byte   0
