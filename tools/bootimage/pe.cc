// The loader stub's PE32+ headers: checked before the builder trusts them, and grown so that
// UEFI firmware loads the appended boot image as part of the image.  The stub is flat: every
// section's file offset equals its address, so the last section can simply run on over the
// appended area.
#include <string.h>

#include "bootimage.h"
#include "bytes.h"

namespace bootimage {

// Turns a PE file's headers into a Pe_image of values and file offsets, then uses those offsets to
// patch or sum the same bytes. parse_pe comes first, since the other functions that take a
// Pe_image rely on its checks and do not repeat them. Growing goes through grown_sizes, which
// check_growth calls as a trial and extend_last_section calls before writing. A checksum covers
// the whole file, so it has to be computed after the last change to the bytes.
Pe_image parse_pe(const std::vector<uint8_t> &f, const std::string &what)
{
  auto fail = [&](const std::string &why) -> Error { return Error(what + ": not a flat PE32+ AArch64 image: " + why); };
  uint64_t v;
  // 0x40 bytes just cover the four-byte offset stored at 0x3c, so the next read stays inside even
  // the shortest file accepted.
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z')
    throw fail("no \"MZ\" signature");
  Pe_image pe{};
  get_le(f, pe::e_lfanew_off, 4, pe.pe_offset);
  // The bounds test has to stand first: the offset comes from the file, and memcmp would otherwise
  // read wherever it points.
  if (!in_bounds(f.size(), pe.pe_offset, 4 + pe::coff_size) || memcmp(&f[pe.pe_offset], "PE\0\0", 4) != 0)
    throw fail("no \"PE\" signature at the offset stored at 0x3c (" + hex(pe.pe_offset) + ")");
  uint64_t coff = pe.pe_offset + 4;
  uint64_t machine, nsec, opt_size;
  get_le(f, coff + 0, 2, machine);
  get_le(f, coff + 2, 2, nsec);
  get_le(f, coff + 16, 2, opt_size);
  if (machine != pe::machine_arm64)
    throw fail("machine " + hex(machine) + ", not AArch64 (0xaa64)");
  pe.opt_offset = coff + pe::coff_size;
  if (opt_size < pe::opt_min_size || !in_bounds(f.size(), pe.opt_offset, opt_size))
    throw fail("optional header of " + std::to_string(opt_size) + " bytes does not fit");
  get_le(f, pe.opt_offset, 2, v);
  if (v != pe::opt_magic_pe32plus)
    throw fail("optional header magic " + hex(v) + ", not PE32+ (0x20b)");
  get_le(f, pe.opt_offset + pe::opt_section_alignment, 4, v), pe.section_alignment = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_file_alignment, 4, v), pe.file_alignment = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_size_of_image, 4, v), pe.size_of_image = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_size_of_headers, 4, v), pe.size_of_headers = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_size_of_initialized_data, 4, v), pe.size_of_init_data = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_address_of_entry_point, 4, v), pe.entry_point = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_size_of_code, 4, v), pe.size_of_code = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_base_of_code, 4, v), pe.base_of_code = uint32_t(v);
  get_le(f, pe.opt_offset + pe::opt_subsystem, 2, v), pe.subsystem = uint16_t(v);
  // A power of two shares no bit with its predecessor: 0x3000 & 0x2fff leaves 0x2000 and is
  // refused. Zero would pass that test, but the minimum catches it.
  if (pe.section_alignment != pe.file_alignment || pe.section_alignment < 4096 ||
      (pe.section_alignment & (pe.section_alignment - 1)))
    throw fail("section alignment " + hex(pe.section_alignment) + " and file alignment " +
               hex(pe.file_alignment) + " must be one power of two of at least 0x1000");
  // The table starts behind the optional header's stated size, which may be larger than the fields
  // read here.
  uint64_t table = pe.opt_offset + opt_size;
  // Refusing an empty table lets grown_sizes take sections.back() without a test.
  if (nsec == 0 || !in_bounds(f.size(), table, nsec * pe::section_header_size))
    throw fail("section table of " + std::to_string(nsec) + " sections does not fit");
  for (unsigned i = 0; i < nsec; ++i) {
    Pe_section s;
    s.header_offset = table + i * pe::section_header_size;
    const char *n = reinterpret_cast<const char *>(&f[s.header_offset]);
    // A name of eight characters fills its field without a terminating zero, hence the bounded
    // length.
    s.name.assign(n, strnlen(n, 8));
    get_le(f, s.header_offset + pe::sec_virtual_size, 4, v), s.virtual_size = uint32_t(v);
    get_le(f, s.header_offset + pe::sec_virtual_address, 4, v), s.virtual_address = uint32_t(v);
    get_le(f, s.header_offset + pe::sec_size_of_raw_data, 4, v), s.raw_size = uint32_t(v);
    get_le(f, s.header_offset + pe::sec_pointer_to_raw_data, 4, v), s.raw_pointer = uint32_t(v);
    get_le(f, s.header_offset + pe::sec_characteristics, 4, v), s.characteristics = uint32_t(v);
    // This applies to sections without file data too: one with file offset 0 passes only at
    // address 0.
    if (s.raw_pointer != s.virtual_address)
      throw fail("section " + s.name + " has file offset " + hex(s.raw_pointer) + " but address " +
                 hex(s.virtual_address));
    if (!in_bounds(f.size(), s.raw_pointer, s.raw_size))
      throw fail("section " + s.name + " runs past the end of the file");
    pe.sections.push_back(s);
  }
  return pe;
}

uint64_t pe_checksum_offset(const Pe_image &pe)
{
  return pe.opt_offset + 64;  // CheckSum, behind the Windows-specific fields' first 64 bytes
}

// Adds the file as little-endian 16-bit words, folding each carry back in, then adds the file
// length. For example, 0xffff + 0x0002 = 0x10001 folds to 0x0002.
uint32_t pe_checksum(const std::vector<uint8_t> &f, const Pe_image &pe)
{
  uint64_t const field = pe_checksum_offset(pe);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < f.size(); i += 2) {
    // The last byte of a file of odd length counts as a word with a zero high byte.
    uint64_t word = f[i] | (i + 1 < f.size() ? uint64_t(f[i + 1]) << 8 : 0);
    // Words starting inside the checksum field count as zero, so a value already stored there does
    // not alter the result.
    if (i >= field && i < field + 4)
      word = 0;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum + f.size());
}

bool has_arm64_header(const std::vector<uint8_t> &f)
{
  return in_bounds(f.size(), arm64_header::magic_off, sizeof arm64_header::magic) &&
         memcmp(&f[arm64_header::magic_off], arm64_header::magic, sizeof arm64_header::magic) == 0;
}

namespace {

// The header values of the image grown to new_end: the last section's size, SizeOfImage and
// SizeOfInitializedData.
struct Grown_sizes
{
  uint64_t last_section, image, initialized_data;
};

Grown_sizes grown_sizes(const Pe_image &pe, uint64_t new_end)
{
  const Pe_section &last = pe.sections.back();
  // With the last section at 0x3000, alignment 0x1000 and new_end 0x5200, the section becomes
  // 0x2200 bytes and the image 0x6000. The subtraction wraps if new_end lies below the section, so
  // the test that follows must come before any use.
  Grown_sizes g = {new_end - last.virtual_address, align_up(new_end, pe.section_alignment), 0};
  if (new_end < last.virtual_address || g.image > UINT32_MAX)
    throw Error("image of " + std::to_string(new_end) + " bytes does not fit the PE headers' 32-bit sizes");
  // The total is summed afresh, with the last section at its new size. The address comparison
  // finds that section, so the loop must go by reference, not by copy.
  for (const Pe_section &s : pe.sections)
    if (s.characteristics & pe::scn_cnt_initialized_data)
      g.initialized_data += &s == &last ? g.last_section : s.raw_size;
  if (g.initialized_data > UINT32_MAX)
    throw Error("initialised data of " + std::to_string(g.initialized_data) + " bytes does not fit the PE header");
  return g;
}

} // namespace

// Throws exactly when extend_last_section would for the same arguments, but without touching any
// bytes.
void check_growth(const Pe_image &pe, uint64_t new_end)
{
  grown_sizes(pe, new_end);
}

// Changes header fields only: f is not resized, and pe keeps the old sizes. The sizes are worked
// out before the first write, so growth that does not fit throws with f unchanged.
void extend_last_section(std::vector<uint8_t> &f, const Pe_image &pe, uint64_t new_end)
{
  Grown_sizes const g = grown_sizes(pe, new_end);
  const Pe_section &last = pe.sections.back();
  // Memory size and file size get the same value, so the section has no zero-filled tail beyond
  // its file data.
  put_le(f, last.header_offset + pe::sec_virtual_size, 4, g.last_section);
  put_le(f, last.header_offset + pe::sec_size_of_raw_data, 4, g.last_section);
  put_le(f, pe.opt_offset + pe::opt_size_of_image, 4, g.image);
  // The loaded image is the flat file: the zeroed data lies inside it, so the arm64 header's
  // image_size is SizeOfImage too.
  if (has_arm64_header(f))
    put_le(f, arm64_header::image_size_off, 8, g.image);
  put_le(f, pe.opt_offset + pe::opt_size_of_initialized_data, 4, g.initialized_data);
}

} // namespace bootimage
