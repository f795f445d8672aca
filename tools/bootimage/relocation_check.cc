// The relocations a movable binary's dynamic segment lists, which the loader never applies.
// The dynamic segment is found by the loader's own reading of the program headers (Elf_file,
// the same that decides that a file with one may be moved); the symbol a self-relocating start
// code defines is looked up in the file's symbol tables, which the loader does not read.
#include "relocation_check.h"

#include <string.h>

#include "boot_image_format.h"
#include "bytes.h"
#include "elf.h"

namespace bootimage {

const char relocates_itself_symbol[] = "wz_relocates_itself";

namespace {

using Boot_image::read_le;

// Dynamic section tags (ELF gABI): each relocation table by the tag of its size in bytes.
enum : uint64_t { dt_null = 0, dt_pltrelsz = 2, dt_relasz = 8, dt_relsz = 18, dt_textrel = 22, dt_relrsz = 35 };
struct Table
{
  uint64_t size_tag;
  const char *name;
};
const Table tables[] = {
    {dt_relasz, "DT_RELA"}, {dt_relsz, "DT_REL"}, {dt_pltrelsz, "DT_JMPREL"}, {dt_relrsz, "DT_RELR"}};

// ELF64 header and section header fields (offsets), section types, symbol entry layout.
enum : unsigned { eh_shoff = 0x28, eh_shentsize = 0x3A, eh_shnum = 0x3C };
enum : unsigned { sh_type = 4, sh_offset = 24, sh_size = 32, sh_link = 40, sh_min_size = 64 };
enum : unsigned { sht_symtab = 2, sht_dynsym = 11 };
enum : unsigned { sym_size = 24, st_name = 0, st_shndx = 6 };

uint64_t le_at(const Binary &b, uint64_t off, unsigned width)
{
  return in_bounds(b.size, off, width) ? read_le(b.data + off, width) : 0;
}

// Whether a symbol table of the file defines name (a symbol of that name in a section).
bool defines_symbol(const Binary &b, const char *name)
{
  uint64_t const shoff = le_at(b, eh_shoff, 8), entsize = le_at(b, eh_shentsize, 2), shnum = le_at(b, eh_shnum, 2);
  if (!shoff || entsize < sh_min_size)
    return false;
  auto section = [&](uint64_t i, unsigned field, unsigned width) {
    return i < shnum ? le_at(b, shoff + i * entsize + field, width) : 0;
  };
  std::string const wanted(name);
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t const type = section(i, sh_type, 4);
    if (type != sht_symtab && type != sht_dynsym)
      continue;
    uint64_t const syms = section(i, sh_offset, 8), size = section(i, sh_size, 8);
    uint64_t const link = section(i, sh_link, 4);
    uint64_t const strs = section(link, sh_offset, 8), strs_size = section(link, sh_size, 8);
    if (!in_bounds(b.size, syms, size) || !in_bounds(b.size, strs, strs_size))
      continue;
    for (uint64_t s = syms; s + sym_size <= syms + size; s += sym_size) {
      uint64_t const at = le_at(b, s + st_name, 4);
      if (!le_at(b, s + st_shndx, 2) || at >= strs_size || strs_size - at <= wanted.size())
        continue;
      if (!memcmp(b.data + strs + at, wanted.c_str(), wanted.size() + 1))
        return true;
    }
  }
  return false;
}

} // namespace

Relocation_fault relocation_fault(const Binary &b)
{
  Elf_file const file(Module{reinterpret_cast<uint64_t>(b.data), reinterpret_cast<uint64_t>(b.data) + b.size,
                             b.name.c_str(), nullptr});
  Segment dynamic;
  if (!file.find(SEG_DYNAMIC, &dynamic))
    return {};
  std::string listed;
  bool textrel = false;
  // The file bytes of the segment (the loader's reading checked that they lie in the file).
  for (uint64_t at = dynamic.file_offset; at + 16 <= dynamic.file_offset + dynamic.file_size; at += 16) {
    uint64_t const tag = le_at(b, at, 8), value = le_at(b, at + 8, 8);
    if (tag == dt_null)
      break;
    textrel |= tag == dt_textrel;
    for (Table const &t : tables)
      if (tag == t.size_tag && value)
        listed += std::string(listed.empty() ? "" : ", ") + t.name + " of " + std::to_string(value) + " bytes";
  }
  if (listed.empty() || defines_symbol(b, relocates_itself_symbol))
    return {};
  return {"dynamic relocations",
          "none, since the loader may move a file with a dynamic segment and applies no relocations, or start "
          "code that applies them and defines the symbol " + std::string(relocates_itself_symbol),
          listed + (textrel ? " (some in the code)" : "") +
              "; fix: keep pointers out of initialised data and link with the kit's flags (kit/kit.mk), so "
              "that nothing is left to relocate; or apply the relocations in the start code and define " +
              relocates_itself_symbol + " there (as example/kernel/start.S does); or link at a fixed address "
              "without a dynamic segment (-fno-pie -no-pie -static), which boots only where that address is "
              "free RAM"};
}

} // namespace bootimage
