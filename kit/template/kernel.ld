/* The template kernel: position independent, linked at 2 MiB (physical = virtual), with a
 * dynamic segment, so that the loader may place it wherever RAM is free (the QEMU virt boards
 * and UEFI firmware have no RAM or no free RAM at 2 MiB); it holds no pointer in its data, so
 * nothing is left to relocate.  Its kernel info page and options record are placed by the kit's
 * fragment. */
ENTRY(_start)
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
  . = 0x200000;
  .text : { *(.text.wz_entry) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  INCLUDE wz_kernel.ld
  .data : { *(.data .data.*) *(.got) *(.got.plt) } :data
  .dynamic : { *(.dynamic) } :data :dynamic
  .rela.dyn : { *(.rela.dyn .rela.*) } :data
  .dynsym : { *(.dynsym) } :data
  .dynstr : { *(.dynstr) } :data
  .hash : { *(.hash) } :data
  .gnu.hash : { *(.gnu.hash) } :data
  .bss : { *(.bss .bss.* COMMON) } :data
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) }
}
