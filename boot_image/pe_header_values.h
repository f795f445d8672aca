#pragma once
/* Values the loader stub's PE32+ headers are built with (ARCH-arm64/head.S writes them) and that
   the image builder's verify expects of a built image: UEFI firmware reads these fields before
   the loader runs, so the loader cannot guard them itself.  Plain macros: included by the
   assembly of the headers and by C++. */
#define PE_MACHINE_ARM64                0xaa64
#define PE_SUBSYSTEM_EFI_APPLICATION    10
#define PE_OPT_MAGIC_PE32PLUS           0x20b
#define PE_SCN_CODE_RX                  0x60000020  /* code, execute, read */
#define PE_SCN_DATA_RW                  0xc0000040  /* initialised data, read, write */
/* The headers fill the image's first page: SizeOfHeaders, and where the first section starts. */
#define PE_HEADERS_SIZE                 0x1000
/* The arm64 image header's text_offset: where the Raspberry Pi firmware and U-Boot's booti place
   the image above a 2 MiB boundary.  Previous stages act on it before the loader runs. */
#define ARM64_TEXT_OFFSET               0x80000
