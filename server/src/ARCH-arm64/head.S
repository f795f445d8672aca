/*
 * The first page of the image: an instruction that also spells "MZ", the arm64 image header,
 * and the PE32+ headers that let UEFI firmware load the same file as an EFI application.
 *
 * Raw entry contract (Raspberry Pi firmware, QEMU -kernel): entered at the first byte, at EL2 or
 * EL1, MMU and caches off (so every access is Device memory: no unaligned or exclusive accesses),
 * x0 = device tree address, x1-x3 as the firmware left them.  The image may be anywhere on a
 * 4 KiB boundary and relocates itself.
 *
 * UEFI entry contract: the firmware loads the PE image at an address of its choice (MMU on,
 * identity mapped) and calls efi_entry(x0 = image handle, x1 = system table) with its stack.
 *
 * Which registers each path keeps and for how long: the table at the top of entry.S.
 */
#include "pe_header_values.h"

  .section .text.head, "ax"
  .globl _start
_start:
  /* "MZ": ccmp x18, #0, #0xd, pl encodes as 4d 5a 40 fa and only changes the flags. */
  ccmp    x18, #0, #0xd, pl
  b       raw_entry
  .quad   ARM64_TEXT_OFFSET       /* text_offset: where Pi firmware places the image */
  .long   __image_size, 0         /* image_size: bytes occupied once loaded (the image builder grows it) */
  .quad   0                       /* flags: little endian, page size unspecified */
  .quad   0, 0, 0                 /* reserved */
  .ascii  "ARM\x64"               /* arm64 image magic at 0x38 */
  .long   pe_header - _start      /* 0x3c: offset of the PE header */

  .balign 8
pe_header:
  .ascii  "PE\0\0"
coff_header:
  .short  PE_MACHINE_ARM64
  .short  2                       /* NumberOfSections */
  .long   0                       /* TimeDateStamp */
  .long   0                       /* PointerToSymbolTable */
  .long   0                       /* NumberOfSymbols */
  .short  section_table - optional_header   /* SizeOfOptionalHeader */
  .short  0x0206                  /* executable, line numbers and debug info stripped */
optional_header:
  .short  PE_OPT_MAGIC_PE32PLUS
  .byte   2, 40                   /* linker version */
  .long   __text_size             /* SizeOfCode */
  .long   __data_size             /* SizeOfInitializedData (the image builder grows it) */
  .long   0                       /* SizeOfUninitializedData: zeroed data is in the file */
  .long   efi_entry - _start      /* AddressOfEntryPoint */
  .long   __text_rva              /* BaseOfCode */
  .quad   0                       /* ImageBase: linked at 0, relocates itself */
  .long   0x1000                  /* SectionAlignment */
  .long   0x1000                  /* FileAlignment: file offsets equal addresses */
  .short  0, 0                    /* operating system version */
  .short  0, 0                    /* image version */
  .short  0, 0                    /* subsystem version */
  .long   0                       /* Win32VersionValue */
  .long   __image_size            /* SizeOfImage (the image builder grows it) */
  .long   __text_rva              /* SizeOfHeaders: the first page */
  .long   0                       /* CheckSum */
  .short  PE_SUBSYSTEM_EFI_APPLICATION
  .short  0                       /* DllCharacteristics */
  .quad   0, 0, 0, 0              /* stack and heap reserve and commit */
  .long   0                       /* LoaderFlags */
  .long   6                       /* NumberOfRvaAndSizes */
  .quad   0                       /* export table */
  .quad   0                       /* import table */
  .quad   0                       /* resource table */
  .quad   0                       /* exception table */
  .quad   0                       /* certificate table */
  .quad   0                       /* base relocation table: none, the image relocates itself */
section_table:
  .ascii  ".text\0\0\0"
  .long   __text_size             /* VirtualSize */
  .long   __text_rva              /* VirtualAddress */
  .long   __text_size             /* SizeOfRawData */
  .long   __text_rva              /* PointerToRawData */
  .long   0, 0                    /* relocations, line numbers */
  .short  0, 0
  .long   PE_SCN_CODE_RX
  .ascii  ".data\0\0\0"           /* last section: the image builder extends it over the boot image */
  .long   __data_size             /* VirtualSize */
  .long   __data_rva              /* VirtualAddress */
  .long   __data_size             /* SizeOfRawData */
  .long   __data_rva              /* PointerToRawData */
  .long   0, 0
  .short  0, 0
  .long   PE_SCN_DATA_RW
  .balign 4096
