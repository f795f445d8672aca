ENTRY(_start)
SECTIONS
{
  . = 0x80000;
  __image_base = .;
  .text : { *(.text.entry) *(.text*) }
  .rodata : { *(.rodata*) }
  __text_end = .;
  .data : { *(.data*) *(.bss*) *(COMMON) *(.raw_stack) }
  __loader_end = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
