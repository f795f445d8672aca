/*
 * Layout of the loader: linked at 0 and position independent.  The flat file (objcopy -O
 * binary) equals the loaded PE image: every section starts on a 4 KiB boundary and its file
 * offset equals its address, so raw firmware and UEFI firmware see the same bytes in the same
 * places.  The zero-initialised data is part of the file (before __loader_end), so that the boot
 * image appended behind the file can never overlap it; the raw entry's stack and the copy
 * phase's page tables follow it there and are not cleared.  The relocation records come last; they
 * are only needed during the entry and are not part of the loader's reserved range.
 */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)
ENTRY(_start)

SECTIONS
{
  . = 0;
  __image_base = .;
  .head : { KEEP(*(.text.head)) }
  . = ALIGN(4096);
  __text_start = .;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.* .srodata .srodata.*) }
  . = ALIGN(4096);
  __text_end = .;

  __data_start = .;
  .data : {
    *(.data .data.*)
    . = ALIGN(8);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  }
  .got : { *(.got) *(.got.plt) }
  .bss : {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.* .sbss .sbss.* COMMON)
    . = ALIGN(16);
    __bss_end = .;
    *(.raw_stack)
    *(.page_tables)
  }
  /* Present in the file as zeros because sections with contents follow. */
  . = ALIGN(8);
  __loader_end = .;

  .dynamic : { *(.dynamic) }
  .rela.dyn : { __rela_start = .; *(.rela.dyn .rela.*) __rela_end = .; }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  . = ALIGN(4096);
  __data_end = .;

  /* Absolute values for the PE header and the image info block: they must not be relocated. */
  __text_rva = ABSOLUTE(__text_start - __image_base);
  __text_size = ABSOLUTE(__text_end - __text_start);
  __data_rva = ABSOLUTE(__data_start - __image_base);
  __data_size = ABSOLUTE(__data_end - __data_start);
  __image_size = ABSOLUTE(__data_end - __image_base);
  __loader_end_offset = ABSOLUTE(__loader_end - __image_base);

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.interp) *(.ARM.exidx*) }
}
