/*
 * by_el TMP, EL1, EL2, EL3: branches to the label of the current exception level, read from
 * CurrentEL (TMP is clobbered; the flags too).  For assembly that works on the level it runs at.
 */
.macro by_el tmp, el1, el2, el3
  mrs     \tmp, CurrentEL
  ubfx    \tmp, \tmp, #2, #2
  cmp     \tmp, #2
  b.eq    \el2
  cmp     \tmp, #3
  b.eq    \el3
  b       \el1
.endm
