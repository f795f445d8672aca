/*
 * block_rounds N, FIRST, SECOND: the fewest-instruction loop known for bulk copies and fills.
 * N is a register holding a byte count; FIRST and SECOND (optional) are the instructions that
 * move 64 bytes (LD1 and ST1 of four 128-bit registers, the address update folded in), run
 * 64 times a round, so that a round of 4 KiB takes 130 instructions (66 for a fill): two
 * instructions for 64 bytes copied, one for 64 bytes filled, and the count and branch once a
 * page.  Runs while N holds at least 4096 and leaves N at what is left (below 4096).  Used by
 * the loader's block loops and by the bench's floor program, which must be the same loop.
 */
.macro block_rounds n, first, second=
  subs    \n, \n, #4096           /* biased by one round: the loop ends on the borrow */
  b.lo    .Lblock_rounds_end\@
.Lblock_rounds\@:
  .rept 64
  \first
  \second
  .endr
  subs    \n, \n, #4096
  b.hs    .Lblock_rounds\@
.Lblock_rounds_end\@:
  add     \n, \n, #4096
.endm
