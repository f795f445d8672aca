/*
 * What the check programs' trap monitors share.  lower_sync_vectors NAME, HANDLER: a vector
 * table NAME that sends a synchronous exception from a lower level in AArch64 to HANDLER and
 * stops (a branch to itself) on any other.  The register frame of the handlers: push_frame stores x0-x30 and a zero
 * for register 31 (so that a trapped instruction's Rt indexes the frame) in 256 bytes below the
 * stack pointer and moves it there; pop_frame loads x0-x30 back and frees the frame.
 */
.macro push_frame
  stp     x0, x1, [sp, #-256]!
  stp     x2, x3, [sp, #16]
  stp     x4, x5, [sp, #32]
  stp     x6, x7, [sp, #48]
  stp     x8, x9, [sp, #64]
  stp     x10, x11, [sp, #80]
  stp     x12, x13, [sp, #96]
  stp     x14, x15, [sp, #112]
  stp     x16, x17, [sp, #128]
  stp     x18, x19, [sp, #144]
  stp     x20, x21, [sp, #160]
  stp     x22, x23, [sp, #176]
  stp     x24, x25, [sp, #192]
  stp     x26, x27, [sp, #208]
  stp     x28, x29, [sp, #224]
  stp     x30, xzr, [sp, #240]
.endm

.macro pop_frame
  ldp     x2, x3, [sp, #16]
  ldp     x4, x5, [sp, #32]
  ldp     x6, x7, [sp, #48]
  ldp     x8, x9, [sp, #64]
  ldp     x10, x11, [sp, #80]
  ldp     x12, x13, [sp, #96]
  ldp     x14, x15, [sp, #112]
  ldp     x16, x17, [sp, #128]
  ldp     x18, x19, [sp, #144]
  ldp     x20, x21, [sp, #160]
  ldp     x22, x23, [sp, #176]
  ldp     x24, x25, [sp, #192]
  ldp     x26, x27, [sp, #208]
  ldp     x28, x29, [sp, #224]
  ldr     x30, [sp, #240]
  ldp     x0, x1, [sp], #256
.endm

.macro lower_sync_vectors name, handler
  .balign 2048
\name:
  .rept 8                         /* the monitor's own level */
  b       .
  .balign 128
  .endr
  b       \handler                /* lower level, AArch64, synchronous */
  .balign 128
  .rept 7
  b       .
  .balign 128
  .endr
.endm
