/*
 * The floor's copies with the fewest-instruction loops known: LD1 and ST1 of four 128-bit
 * registers move 64 bytes an instruction, the address update folded in; 64 of each and the
 * loop's count and branch move 4 KiB in 130 instructions (66 for a zero fill).  What is left
 * of a range behind its 4 KiB rounds goes 64 bytes at a time.  Ranges whose addresses
 * differ by a multiple of 8 (every copy of a boot) reach these loops after at most seven single
 * bytes and one word that align the destination to 16; the rest goes in 16-byte pairs, a word
 * and bytes.  Other ranges go byte by byte.  FP/SIMD is enabled by start.S.
 *
 * floor_move(dst x0, src x1, size x2): memmove.  floor_zero(dst x0, size x1): memset to 0.
 */
#include "block_rounds.h"

  .text
  .globl floor_move
  .type floor_move, %function
floor_move:
  cbz     x2, 9f
  cmp     x0, x1
  b.eq    9f
  sub     x3, x0, x1
  cmp     x3, x2
  b.lo    backward                /* destination starts inside the source */

  eor     x3, x0, x1
  tst     x3, #7
  b.ne    fbytes
fhead:
  tst     x0, #7
  b.eq    fword
  cbz     x2, 9f
  ldrb    w3, [x1], #1
  strb    w3, [x0], #1
  sub     x2, x2, #1
  b       fhead
fword:
  tst     x0, #8
  b.eq    fbulk
  cmp     x2, #8
  b.lo    fbytes
  ldr     x3, [x1], #8
  str     x3, [x0], #8
  sub     x2, x2, #8
fbulk:
  block_rounds x2, "ld1 {v0.16b-v3.16b}, [x1], #64", "st1 {v0.16b-v3.16b}, [x0], #64"
f64:
  cmp     x2, #64
  b.lo    fpairs
  ld1     {v0.16b-v3.16b}, [x1], #64
  st1     {v0.16b-v3.16b}, [x0], #64
  sub     x2, x2, #64
  b       f64
fpairs:
  cmp     x2, #16
  b.lo    fbytes
  ldp     x3, x4, [x1], #16
  stp     x3, x4, [x0], #16
  sub     x2, x2, #16
  b       fpairs
fbytes:
  cbz     x2, 9f
  ldrb    w3, [x1], #1
  strb    w3, [x0], #1
  sub     x2, x2, #1
  b       fbytes

backward:
  add     x0, x0, x2
  add     x1, x1, x2
  eor     x3, x0, x1
  tst     x3, #7
  b.ne    bbytes
bhead:
  tst     x0, #7
  b.eq    bword
  cbz     x2, 9f
  ldrb    w3, [x1, #-1]!
  strb    w3, [x0, #-1]!
  sub     x2, x2, #1
  b       bhead
bword:
  tst     x0, #8
  b.eq    bbulk
  cmp     x2, #8
  b.lo    bbytes
  ldr     x3, [x1, #-8]!
  str     x3, [x0, #-8]!
  sub     x2, x2, #8
bbulk:
  mov     x9, #-64                /* LD1 and ST1 step down by a register */
  sub     x1, x1, #64             /* each access covers the 64 bytes from its address on */
  sub     x0, x0, #64
  block_rounds x2, "ld1 {v0.16b-v3.16b}, [x1], x9", "st1 {v0.16b-v3.16b}, [x0], x9"
  add     x1, x1, #64
  add     x0, x0, #64
b64:
  cmp     x2, #64
  b.lo    bpairs
  sub     x1, x1, #64
  sub     x0, x0, #64
  ld1     {v0.16b-v3.16b}, [x1]
  st1     {v0.16b-v3.16b}, [x0]
  sub     x2, x2, #64
  b       b64
bpairs:
  cmp     x2, #16
  b.lo    bbytes
  ldp     x3, x4, [x1, #-16]!
  stp     x3, x4, [x0, #-16]!
  sub     x2, x2, #16
  b       bpairs
bbytes:
  cbz     x2, 9f
  ldrb    w3, [x1, #-1]!
  strb    w3, [x0, #-1]!
  sub     x2, x2, #1
  b       bbytes
9:
  ret
  .size floor_move, . - floor_move

  .globl floor_zero
  .type floor_zero, %function
floor_zero:
zhead:
  cbz     x1, 9f
  tst     x0, #7
  b.eq    zword
  strb    wzr, [x0], #1
  sub     x1, x1, #1
  b       zhead
zword:
  tst     x0, #8
  b.eq    zbulk
  cmp     x1, #8
  b.lo    zbytes
  str     xzr, [x0], #8
  sub     x1, x1, #8
zbulk:
  movi    v0.2d, #0
  movi    v1.2d, #0
  movi    v2.2d, #0
  movi    v3.2d, #0
  block_rounds x1, "st1 {v0.16b-v3.16b}, [x0], #64"
z64:
  cmp     x1, #64
  b.lo    zpairs
  st1     {v0.16b-v3.16b}, [x0], #64
  sub     x1, x1, #64
  b       z64
zpairs:
  cmp     x1, #16
  b.lo    zbytes
  stp     xzr, xzr, [x0], #16
  sub     x1, x1, #16
  b       zpairs
zbytes:
  cbz     x1, 9f
  strb    wzr, [x0], #1
  sub     x1, x1, #1
  b       zbytes
9:
  ret
  .size floor_zero, . - floor_zero
