/* The check program from 0x80000; the loader's objects (named loader-*.o) in a range of their
 * own, so that the trace can tell the loader's instructions from the check's. */
ENTRY(_start)
SECTIONS
{
  .loader 0x100000 : {
    __loader_code_start = .;
    *loader-*.o(.text .text.*)
    __loader_code_end = .;
  }
  .text 0x80000 : { *(.text.entry) *(.text*) }
  .rodata : { *(.rodata*) }
  . = 0x200000;
  __data_start = .;
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) . = ALIGN(4096); *(.page_tables) }
  __loader_end = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
