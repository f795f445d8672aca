// Generator of the stand-in loader stub; every field is written at its offset with its meaning.
#include "pe_stub.h"

#include <string.h>

#include "le_put.h"

namespace pe_stub {

std::vector<uint8_t> make()
{
  std::vector<uint8_t> f(file_size, 0);
  put_le(f, 0, 4, 0xfa405a4d);                 // ccmp x18, #0, #0xd, pl: "MZ"
  put_le(f, 4, 4, 0x14000000 | (raw_entry - 4) / 4);  // b raw_entry
  put_le(f, 0x08, 8, 0x80000);                 // arm64 image header: text_offset
  put_le(f, 0x10, 8, file_size);               // image_size
  memcpy(&f[0x38], "ARM\x64", 4);           // its magic
  put_le(f, 0x3c, 4, pe_offset);               // e_lfanew
  memcpy(&f[pe_offset], "PE\0\0", 4);

  put_le(f, coff_offset + 0, 2, 0xaa64);       // Machine: AArch64
  put_le(f, coff_offset + 2, 2, 2);            // NumberOfSections
  put_le(f, coff_offset + 16, 2, opt_size);    // SizeOfOptionalHeader
  put_le(f, coff_offset + 18, 2, 0x0206);      // Characteristics: executable, stripped

  put_le(f, opt_offset + 0, 2, 0x20b);         // Magic: PE32+
  put_le(f, opt_offset + 4, 4, text_size);     // SizeOfCode
  put_le(f, opt_offset + 8, 4, data_size);     // SizeOfInitializedData
  put_le(f, opt_offset + 16, 4, text_start);   // AddressOfEntryPoint
  put_le(f, opt_offset + 20, 4, text_start);   // BaseOfCode
  put_le(f, opt_offset + 24, 8, 0);            // ImageBase
  put_le(f, opt_offset + 32, 4, 0x1000);       // SectionAlignment
  put_le(f, opt_offset + 36, 4, 0x1000);       // FileAlignment
  put_le(f, opt_offset + 56, 4, file_size);    // SizeOfImage
  put_le(f, opt_offset + 60, 4, text_start);   // SizeOfHeaders
  put_le(f, opt_offset + 68, 2, 10);           // Subsystem: EFI application
  put_le(f, opt_offset + 108, 4, 6);           // NumberOfRvaAndSizes

  struct { const char *name; uint32_t start, size, flags; } sections[] = {
    {".text", text_start, text_size, 0x60000020},  // code, execute, read
    {".data", data_start, data_size, 0xc0000040},  // initialised data, read, write
  };
  for (unsigned i = 0; i < 2; ++i) {
    uint32_t s = sections_offset + 40 * i;
    memcpy(&f[s], sections[i].name, strlen(sections[i].name));  // Name, 8 bytes
    put_le(f, s + 8, 4, sections[i].size);     // VirtualSize
    put_le(f, s + 12, 4, sections[i].start);   // VirtualAddress
    put_le(f, s + 16, 4, sections[i].size);    // SizeOfRawData
    put_le(f, s + 20, 4, sections[i].start);   // PointerToRawData
    put_le(f, s + 36, 4, sections[i].flags);   // Characteristics
  }

  // Recognisable code and data bytes, so that a test sees whether the stub is kept intact.
  for (uint32_t i = text_start; i < text_start + text_size; ++i)
    f[i] = uint8_t(i * 7 + 1);
  for (uint32_t i = data_start; i < info_offset; ++i)
    f[i] = uint8_t(i * 13 + 5);
  put_le(f, raw_entry, 4, 0xd5034fdf);         // the raw entry: msr daifset, #0xf

  // Dynamic table (tag, value pairs): DT_RELA, DT_RELASZ, DT_RELAENT, DT_NULL; the entries:
  // r_offset, r_info (R_AARCH64_RELATIVE, 1027), r_addend.
  const uint64_t dynamic[][2] = {{7, rela_start}, {8, rela_count * 24}, {9, 24}, {0, 0}};
  for (unsigned i = 0; i < 4; ++i)
    put_le(f, uint32_t(loader_end + 16 * i), 8, dynamic[i][0]), put_le(f, uint32_t(loader_end + 16 * i + 8), 8, dynamic[i][1]);
  const uint64_t rela[rela_count][3] = {{data_start + 0x10, 1027, text_start + 0x20}, {data_start + 0x18, 1027, data_start}};
  for (unsigned i = 0; i < rela_count; ++i)
    for (unsigned j = 0; j < 3; ++j)
      put_le(f, uint32_t(rela_start + 24 * i + 8 * j), 8, rela[i][j]);

  memcpy(&f[info_offset], "<< Vexo Bootstrap Image Info >>", 32);  // magic with its NUL
  put_le(f, info_offset + 56, 8, loader_end);  // loader_end: the link's value; all else 0
  return f;
}

} // namespace pe_stub
