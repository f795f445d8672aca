#pragma once
// A small stand-in for the linked loader (build/bootstrap.efi) for image builder tests: a flat
// PE32+ AArch64 file, linked at 0, whose file offsets equal its addresses, with a ".text"
// section and, last, a ".data" section that runs to the end of the file and holds the image
// info block as the link leaves it (processed_mark 0, loader_end set, the rest 0).
#include <stdint.h>
#include <vector>

namespace pe_stub {

// Where the generator puts things, so that tests can break one field on purpose.
constexpr uint32_t pe_offset = 0x40;                // "PE\0\0", stored at 0x3c
constexpr uint32_t coff_offset = pe_offset + 4;     // COFF file header, 20 bytes
constexpr uint32_t opt_offset = coff_offset + 20;   // PE32+ optional header
constexpr uint32_t opt_size = 112 + 6 * 8;          // fixed fields + 6 data directories
constexpr uint32_t sections_offset = opt_offset + opt_size;  // two 40-byte section headers
constexpr uint32_t text_start = 0x1000, text_size = 0x1000;
constexpr uint32_t data_start = 0x2000, data_size = 0x1000;
constexpr uint32_t file_size = data_start + data_size;
constexpr uint32_t info_offset = data_start + 0x100;  // the image info block
constexpr uint64_t loader_end = data_start + 0x800;   // relocation records would follow
constexpr uint32_t raw_entry = text_start + 0x10;     // the branch at +4 goes there
// Behind loader_end, as the link lays them out: the dynamic table, then the relocation table
// it names (two relative entries for words of the data).
constexpr uint64_t rela_start = loader_end + 0x40, rela_count = 2;

std::vector<uint8_t> make();

} // namespace pe_stub
