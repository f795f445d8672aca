/* The example root pager and root task: position independent (with a dynamic segment, so the
 * loader may move them), linked at link_base (set with --defsym). */
ENTRY(_start)
SECTIONS
{
  . = link_base;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(4096);
  .data : { *(.data .data.*) *(.got) *(.got.plt) }
  .dynamic : { *(.dynamic) }
  .rela.dyn : { *(.rela.dyn .rela.*) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) }
}
