/* Linked where QEMU's raspi3b firmware stub jumps: 0x80000.  The copy table is the last part of
 * the file; the boot image is appended behind the padded program by the bench script. */
ENTRY(_start)
SECTIONS
{
  . = 0x80000;
  .text : { *(.text.entry) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.bss*) *(COMMON) }
  . = ALIGN(16);
  .table : { *(.table) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
