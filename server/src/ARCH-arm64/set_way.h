/*
 * dcache_by_set_way OP: applies the data cache maintenance instruction "dc OP" (csw: clean,
 * cisw: clean and invalidate) by set/way to every line of every data or unified cache level
 * from level 1 up to the level of coherency, as CLIDR_EL1 and CCSIDR_EL1 describe them.  Ways
 * and sets go from the highest down to 0, the sets eight a round (2.25 instructions a line).  Uses x0-x12 and touches no memory, so it may run
 * with the data cache on or off.
 */
.macro dcache_by_set_way op
  mrs     x0, clidr_el1
  ubfx    x1, x0, #24, #3         /* x1 = level of coherency */
  cbz     x1, .Lsw_done\@
  mov     x2, #0                  /* x2 = level L */
.Lsw_level\@:
  add     x3, x2, x2, lsl #1      /* 3L */
  lsr     x4, x0, x3
  and     x4, x4, #7              /* cache type of level L */
  cmp     x4, #2
  b.lt    .Lsw_next\@             /* none or instruction only */
  lsl     x5, x2, #1              /* 2L: CSSELR value and set/way level field */
  msr     csselr_el1, x5
  isb
  mrs     x6, ccsidr_el1
  and     x7, x6, #7
  add     x7, x7, #4              /* line-size shift */
  ubfx    x8, x6, #3, #10         /* ways - 1 */
  ubfx    x9, x6, #13, #15        /* sets - 1 */
  clz     w10, w8                 /* way shift; clz of 0 is 32 ... */
  and     w10, w10, #31           /* ... taken modulo 32, so one way uses shift 0 */
  mov     x3, #1
  lsl     x3, x3, x7              /* one set less in the operand */
.Lsw_way\@:                       /* for each way, highest first */
  lsl     x12, x8, x10
  orr     x12, x12, x5
  lsl     x4, x9, x7
  orr     x12, x12, x4            /* way, highest set, level */
  add     x11, x9, #1             /* sets */
  and     x4, x11, #7             /* sets modulo 8 go one at a time, the highest first */
  cbz     x4, .Lsw_eights\@
.Lsw_one\@:
  dc      \op, x12
  sub     x12, x12, x3
  subs    x4, x4, #1
  b.ne    .Lsw_one\@
.Lsw_eights\@:
  lsr     x11, x11, #3            /* then eight sets a round */
  cbz     x11, .Lsw_way_done\@
.Lsw_round\@:
  .rept 8
  dc      \op, x12
  sub     x12, x12, x3
  .endr
  subs    x11, x11, #1
  b.ne    .Lsw_round\@
.Lsw_way_done\@:
  subs    x8, x8, #1
  b.ge    .Lsw_way\@
.Lsw_next\@:
  add     x2, x2, #1
  cmp     x2, x1
  b.lt    .Lsw_level\@
.Lsw_done\@:
.endm
