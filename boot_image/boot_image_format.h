#pragma once
// Byte layout of the boot image carried behind the loader: the image info block inside the
// loader's data, and the appended area (image-wide attributes, module header, module records,
// string area, module contents).  All fields little-endian.  This header is the one description
// of the format; the loader and the image builder (tools/bootimage) both include it.
#include <stdint.h>
#include "le_bytes.h"
#include "pe_header_values.h"

namespace Boot_image {

// ---- Image info block: 96 bytes in the loader's initialised data, no alignment assumed, so it
// is read and written byte by byte through the offsets below.
constexpr unsigned info_size = 96;
constexpr char info_magic[32] = "<< Vexo Bootstrap Image Info >>";  // 31 characters + NUL
constexpr unsigned info_magic_off = 0;            // 32 bytes
constexpr unsigned info_processed_mark_off = 36;  // u32, non-zero once the builder ran
constexpr unsigned info_word40_off = 40;          // u64, builder's own (3)
constexpr unsigned info_link_base_off = 48;       // u64
constexpr unsigned info_loader_end_off = 56;      // u64, end of the loader's code and data
constexpr unsigned info_appended_start_off = 64;  // u64, start of the appended area
constexpr unsigned info_extra_address_off = 72;   // u64, moved only when non-zero
constexpr unsigned info_module_header_offset_off = 80;  // u64, from the loader's base
constexpr unsigned info_word88_off = 88;          // u64, builder's own (appended_start)
constexpr uint32_t processed_mark_value = 2;
constexpr uint64_t word40_value = 3;

// ---- Module header: 56 bytes, 8-byte aligned.
constexpr char header_magic[] = "<< Vexo-bootstrap-modinfo-hdr >>";  // 32 characters, no NUL stored
struct Mod_header
{
  char magic[32];
  uint32_t num_mods;
  uint32_t reserved0;
  uint64_t cmdline_offset;   // from the header
  uint64_t records_offset;   // from the header
};
static_assert(sizeof(Mod_header) == 56, "module header layout");

// ---- Module record: 96 bytes.  Offsets count from the record itself.
constexpr char record_magic[] = "<< Vexo-bootstrap-modinfo-mod >>";  // 32 characters, no NUL stored
struct Mod_info
{
  char magic[32];
  uint64_t flags;                  // bits 0-2: kind
  uint64_t start_offset;           // modulo 2^64
  uint32_t size;                   // never 0
  uint32_t size_uncompressed;
  uint64_t name_offset;
  uint64_t cmdline_offset;
  uint64_t md5_compressed_offset;  // 32 hex digits
  uint64_t md5_offset;             // 32 hex digits
  uint64_t attrs_offset;           // 0: no attribute block
};
static_assert(sizeof(Mod_info) == 96, "module record layout");
static_assert(__builtin_offsetof(Mod_info, flags) == 32 && __builtin_offsetof(Mod_info, size) == 48 &&
              __builtin_offsetof(Mod_info, attrs_offset) == 88, "module record offsets");

enum Kind : unsigned { Kind_other = 0, Kind_kernel = 1, Kind_tessel = 2, Kind_roottask = 3 };
constexpr uint64_t kind_mask = 7;

// MD5 of empty input: the "compressed" digest of every record whose module is stored plain.
constexpr char md5_of_empty[] = "d41d8cd98f00b204e9800998ecf8427e";
constexpr unsigned md5_hex_len = 32;

// ---- Compressed modules.  A record's size is the number of bytes stored in the image,
// size_uncompressed the number the module takes in RAM (what the kernel and the root task see).
// A module is stored plain when the two are equal, whatever its bytes.  It is stored compressed
// when they differ and the stored bytes are one LZ4 frame (they start with the frame's magic,
// little-endian); then md5_compressed_offset names the digest of the stored bytes and
// md5_offset that of the decoded contents.  Sizes that differ in front of anything else are a
// damaged record.
constexpr uint32_t lz4_frame_magic = 0x184D2204;
constexpr unsigned lz4_frame_magic_size = 4;
enum Storage { Stored_plain, Stored_lz4, Stored_unknown };
// stored: the module's first stored bytes, of which min(size, 4) are read.
inline Storage module_storage(uint32_t size, uint32_t size_uncompressed, const uint8_t *stored)
{
  if (size == size_uncompressed)
    return Stored_plain;
  if (size >= lz4_frame_magic_size && read_le(stored, lz4_frame_magic_size) == lz4_frame_magic)
    return Stored_lz4;
  return Stored_unknown;
}

// ---- Attribute block ("ATTR", entries, a terminating byte with bit 7 clear).
// Entry: header byte (bit 7 set; bits 0-1 key-length width code, bits 2-3 value-length width
// code; code c means 1 << c bytes), key length, value length, key bytes, value bytes.
constexpr char attr_magic[4] = {'A', 'T', 'T', 'R'};
constexpr uint8_t attr_entry_bit = 0x80;
inline unsigned attr_width(unsigned code) { return 1u << (code & 3); }
// Of the entry at e: the bytes in front of its key (header byte and both lengths), the key's
// length and the value's length.  The key follows at e + attr_head_size(e[0]), the value behind it.
inline unsigned attr_head_size(uint8_t head) { return 1 + attr_width(head) + attr_width(head >> 2); }
inline uint64_t attr_key_len(const uint8_t *e) { return read_le(e + 1, attr_width(e[0])); }
inline uint64_t attr_value_len(const uint8_t *e)
{
  return read_le(e + 1 + attr_width(e[0]), attr_width(e[0] >> 2));
}
// The loader's own bytes as the builder wrote them, in an image-wide attribute (a block the
// loader does not read; a reader that does not know the key lists it like any other, and images
// without it read as before), so that a check can tell a loader part changed since the build:
// "headers:H code:H data:H relocations:H", each H the first 128 bits of the SHA-256 of the part
// as 32 lower-case hexadecimal digits.  The parts: the headers [0, pe::headers_size) with the
// PE CheckSum and the certificate table's directory entry (signing changes them) and the
// fields neither UEFI firmware nor the loader reads (SizeOfCode, SizeOfInitializedData,
// SizeOfUninitializedData, BaseOfCode) read as zeros; the code, the first PE section; the data, from the second section's start to
// loader_end; the relocation records and the dynamic table, from loader_end to appended_start.
constexpr char attr_key_loader_digest[] = "wzi:loader-sha256";
constexpr const char *loader_part_names[4] = {"headers", "code", "data", "relocations"};
constexpr unsigned loader_part_digest_hex = 32;

constexpr char attr_key_nodes[] = "nodes";
constexpr char attr_key_reloc[] = "reloc";

// ---- Layout rules the builder follows.
constexpr uint64_t module_align = 4096;   // module contents start on 4 KiB boundaries
constexpr uint64_t header_align = 8;      // the module header must be 8-byte aligned
constexpr unsigned max_modules = 256;     // the module sorter's capacity
constexpr unsigned max_mbi_entries = 128; // entries the start-up sequence accepts

constexpr char default_loader_cmdline[] = "bootstrap -modaddr 0x01100000";

// ---- The loader's PE32+ headers (the loader file is a flat PE image: file offset = address
// - base).  The builder grows the last section over the appended area and sets SizeOfImage and
// SizeOfInitializedData to match.  The loader finds its own end there: the last section must
// run to the end of the file (VirtualSize = SizeOfRawData, PointerToRawData = VirtualAddress),
// and SizeOfImage must be that end rounded up to SectionAlignment.  A loader whose headers
// disagree on this refuses to boot (under the raw entry nothing else tells it where the
// file that the firmware loaded ends), so every writer of this format must keep them so.
namespace pe {
constexpr uint32_t coff_number_of_sections = 2;       // u16, from the COFF header
constexpr uint32_t coff_size_of_optional_header = 16; // u16
constexpr uint32_t signature_size = 4;                // "PE\0\0" before the COFF header
constexpr uint32_t e_lfanew_off = 0x3c;
constexpr uint32_t coff_size = 20;
constexpr uint32_t section_header_size = 40;
constexpr uint16_t machine_arm64 = PE_MACHINE_ARM64;
constexpr uint16_t opt_magic_pe32plus = PE_OPT_MAGIC_PE32PLUS;
constexpr uint16_t subsystem_efi_application = PE_SUBSYSTEM_EFI_APPLICATION;
constexpr uint32_t scn_code_rx = PE_SCN_CODE_RX;
constexpr uint32_t scn_data_rw = PE_SCN_DATA_RW;
constexpr uint32_t headers_size = PE_HEADERS_SIZE;
constexpr uint32_t scn_cnt_code = 0x20;
constexpr uint32_t scn_cnt_initialized_data = 0x40;
// Fields of the PE32+ optional header, from its start.
constexpr uint32_t opt_size_of_code = 4;
constexpr uint32_t opt_size_of_initialized_data = 8;
constexpr uint32_t opt_address_of_entry_point = 16;
constexpr uint32_t opt_base_of_code = 20;
constexpr uint32_t opt_section_alignment = 32;
constexpr uint32_t opt_file_alignment = 36;
constexpr uint32_t opt_size_of_image = 56;
constexpr uint32_t opt_size_of_headers = 60;
constexpr uint32_t opt_subsystem = 68;
constexpr uint32_t opt_min_size = 112;  // up to and including NumberOfRvaAndSizes
// Fields of a section header.
constexpr uint32_t sec_virtual_size = 8;
constexpr uint32_t sec_virtual_address = 12;
constexpr uint32_t sec_size_of_raw_data = 16;
constexpr uint32_t sec_pointer_to_raw_data = 20;
constexpr uint32_t sec_characteristics = 36;
}

// Little-endian access to unaligned bytes (the image info block is read this way).
using ::read_le;
using ::write_le;

} // namespace Boot_image
