/*
 * The floor's copies with the cheapest loops the architecture offers: 128 bytes per iteration
 * in four load pairs and four store pairs of 128-bit registers, the address updates folded into
 * the first pair of each kind (10 instructions a block; 6 for a zero fill).  Ranges whose
 * addresses differ by a multiple of 8 (every copy of a boot) reach this loop after at most
 * seven single bytes and one word that align the destination to 16; the rest goes in 16-byte
 * pairs, a word and bytes.  Other ranges go byte by byte.  FP/SIMD is enabled by start.S.
 *
 * floor_move(dst x0, src x1, size x2): memmove.  floor_zero(dst x0, size x1): memset to 0.
 */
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
  subs    x2, x2, #128            /* biased by one block: the loop ends on the borrow */
  b.lo    1f
0:
  ldp     q0, q1, [x1], #128
  ldp     q2, q3, [x1, #-96]
  ldp     q4, q5, [x1, #-64]
  ldp     q6, q7, [x1, #-32]
  stp     q0, q1, [x0], #128
  stp     q2, q3, [x0, #-96]
  stp     q4, q5, [x0, #-64]
  stp     q6, q7, [x0, #-32]
  subs    x2, x2, #128
  b.hs    0b
1:
  add     x2, x2, #128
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
  subs    x2, x2, #128
  b.lo    1f
0:
  ldp     q0, q1, [x1, #-32]
  ldp     q2, q3, [x1, #-64]
  ldp     q4, q5, [x1, #-96]
  ldp     q6, q7, [x1, #-128]!
  stp     q0, q1, [x0, #-32]
  stp     q2, q3, [x0, #-64]
  stp     q4, q5, [x0, #-96]
  stp     q6, q7, [x0, #-128]!
  subs    x2, x2, #128
  b.hs    0b
1:
  add     x2, x2, #128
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
  subs    x1, x1, #128
  b.lo    1f
0:
  stp     q0, q0, [x0], #128
  stp     q0, q0, [x0, #-96]
  stp     q0, q0, [x0, #-64]
  stp     q0, q0, [x0, #-32]
  subs    x1, x1, #128
  b.hs    0b
1:
  add     x1, x1, #128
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
