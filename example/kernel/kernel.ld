/* The example kernel: linked at 2 MiB, position independent, with its kernel info page in a
 * segment of type 0x10 and its options record in a segment of type 0x11 (both also inside the
 * loadable data segment, so the loader copies them), placed by the kernel kit's fragment. */
ENTRY(_start)
/* __kernel_link_base is set by the build (--defsym), which also gives it to start.S. */
PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  kip 0x10 FLAGS(6);
  kopts 0x11 FLAGS(6);
  dynamic PT_DYNAMIC FLAGS(6);
}
SECTIONS
{
  . = __kernel_link_base;
  .text : { KEEP(*(.text.entry)) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  INCLUDE wz_kernel.ld
  .data : { *(.data .data.*) *(.got) *(.got.plt) } :data
  .dynamic : { *(.dynamic) } :data :dynamic
  .rela.dyn : { __rela_start = .; *(.rela.dyn .rela.*) __rela_end = .; } :data
  .dynsym : { *(.dynsym) } :data
  .dynstr : { *(.dynstr) } :data
  .hash : { *(.hash) } :data
  .gnu.hash : { *(.gnu.hash) } :data
  .bss : { *(.bss .bss.* COMMON) } :data
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) }
}
