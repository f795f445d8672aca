/* The template kernel: linked at 2 MiB (physical = virtual), its kernel info page and options
 * record placed by the kit's fragment. */
ENTRY(_start)
PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  kip 0x10 FLAGS(6);
  kopts 0x11 FLAGS(6);
}
SECTIONS
{
  . = 0x200000;
  .text : { *(.text.wz_entry) *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  INCLUDE wz_kernel.ld
  .data : { *(.data .data.*) } :data
  .bss : { *(.bss .bss.* COMMON) } :data
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
