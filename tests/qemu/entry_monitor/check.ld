/* The monitor lives in RAM that QEMU's raspi3b has and the loader does not use: the
 * VideoCore's part above 0x3c000000, which the board's RAM list leaves out. */
ENTRY(_start)
SECTIONS
{
  . = 0x3c000000;
  .text : { *(.text.entry) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
