/*
 * The image info block: 96 bytes in initialised data, found by the image builder through its
 * magic and filled in when the boot image is appended.  The link leaves processed_mark 0 (so a
 * stub without boot image stops with the post-processing message) and stores the offset of the
 * loader's end, an absolute link-time value that is not relocated, for the builder to read.
 */
  .data
  .balign 8
  .globl image_info
image_info:
  .ascii  "<< Vexo Bootstrap Image Info >>\0"   /* magic, 32 bytes */
  .long   0                       /* 32: builder's own */
  .long   0                       /* 36: processed_mark */
  .quad   0                       /* 40: builder's own */
  .quad   0                       /* 48: link_base */
  .quad   __loader_end_offset     /* 56: loader_end */
  .quad   0                       /* 64: appended_start */
  .quad   0                       /* 72: extra_address */
  .quad   0                       /* 80: module_header_offset */
  .quad   0                       /* 88: builder's own */
  .size image_info, . - image_info
