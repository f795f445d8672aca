/*
 * floor_move(dst x0, src x1, size x2): memmove with the cheapest loop general registers allow:
 * 128 bytes per iteration in eight load pairs and eight store pairs, with the address updates
 * folded into the first pair of each kind.  Ranges whose addresses differ by a multiple of 8
 * (every copy of a boot) take this loop after at most seven single bytes and one word to
 * reach 16-byte alignment of the destination; other ranges go byte by byte.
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
  ldp     x3, x4, [x1], #128
  ldp     x5, x6, [x1, #-112]
  ldp     x7, x8, [x1, #-96]
  ldp     x9, x10, [x1, #-80]
  ldp     x11, x12, [x1, #-64]
  ldp     x13, x14, [x1, #-48]
  ldp     x16, x17, [x1, #-32]
  ldp     x18, x15, [x1, #-16]
  stp     x3, x4, [x0], #128
  stp     x5, x6, [x0, #-112]
  stp     x7, x8, [x0, #-96]
  stp     x9, x10, [x0, #-80]
  stp     x11, x12, [x0, #-64]
  stp     x13, x14, [x0, #-48]
  stp     x16, x17, [x0, #-32]
  stp     x18, x15, [x0, #-16]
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
  ldp     x3, x4, [x1, #-16]
  ldp     x5, x6, [x1, #-32]
  ldp     x7, x8, [x1, #-48]
  ldp     x9, x10, [x1, #-64]
  ldp     x11, x12, [x1, #-80]
  ldp     x13, x14, [x1, #-96]
  ldp     x16, x17, [x1, #-112]
  ldp     x18, x15, [x1, #-128]!
  stp     x3, x4, [x0, #-16]
  stp     x5, x6, [x0, #-32]
  stp     x7, x8, [x0, #-48]
  stp     x9, x10, [x0, #-64]
  stp     x11, x12, [x0, #-80]
  stp     x13, x14, [x0, #-96]
  stp     x16, x17, [x0, #-112]
  stp     x18, x15, [x0, #-128]!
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
