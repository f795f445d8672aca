// The relocations a movable kernel's dynamic segment lists, which the loader never applies.
// The dynamic segment is found by the loader's own reading of the program headers (Elf_file,
// the same that decides that a file with one may be moved); the symbol a self-relocating start
// code defines is looked up in the file's symbol tables (section headers), which nothing else
// reads.  Every read is bounded by the file's size.
#include "relocation_rule.h"

#include "le_bytes.h"

const char relocates_itself_symbol[] = "wz_relocates_itself";
const char relocation_subject[] = "dynamic relocations";
const char relocation_expected[] =
  "none, since the loader may move a file with a dynamic segment and applies no relocations, or start "
  "code that applies them and defines the symbol wz_relocates_itself";
const char relocation_fix[] =
  "fix: keep pointers out of initialised data and link with the kit's flags (kit/kit.mk), so "
  "that nothing is left to relocate; or apply the relocations in the start code and define "
  "wz_relocates_itself there (as example/kernel/start.S does); or link at a fixed address "
  "without a dynamic segment (-fno-pie -no-pie -static), which boots only where that address is "
  "free RAM";

namespace {

// Dynamic section tags (ELF gABI): each relocation table by the tag of its size in bytes.
enum : uint64_t { dt_null = 0, dt_pltrelsz = 2, dt_relasz = 8, dt_relsz = 18, dt_textrel = 22, dt_relrsz = 35 };
struct Table
{
  uint64_t size_tag;
  const char *name;
};
const Table tables[Dynamic_relocations::tables] = {
  {dt_relasz, "DT_RELA"}, {dt_relsz, "DT_REL"}, {dt_pltrelsz, "DT_JMPREL"}, {dt_relrsz, "DT_RELR"}};

// ELF64 header and section header fields (offsets), section types, symbol entry layout.
enum : unsigned { eh_shoff = 0x28, eh_shentsize = 0x3A, eh_shnum = 0x3C };
enum : unsigned { sh_type = 4, sh_offset = 24, sh_size = 32, sh_link = 40, sh_min_size = 64 };
enum : unsigned { sht_symtab = 2, sht_dynsym = 11 };
enum : unsigned { sym_size = 24, st_name = 0, st_shndx = 6 };

// The file's bytes, every read inside them.
struct File_bytes
{
  const uint8_t *data;
  uint64_t size;

  bool holds(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
  uint64_t at(uint64_t off, unsigned width) const { return holds(off, width) ? read_le(data + off, width) : 0; }
};

unsigned length(const char *s)
{
  unsigned n = 0;
  while (s[n])
    ++n;
  return n;
}

// Whether a symbol table of the file defines name (a symbol of that name in a section).
bool defines_symbol(File_bytes const &b, const char *name)
{
  uint64_t const shoff = b.at(eh_shoff, 8), entsize = b.at(eh_shentsize, 2), shnum = b.at(eh_shnum, 2);
  if (!shoff || entsize < sh_min_size)
    return false;
  auto section = [&](uint64_t i, unsigned field, unsigned width) {
    return i < shnum ? b.at(shoff + i * entsize + field, width) : 0;
  };
  unsigned const wanted = length(name);
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t const type = section(i, sh_type, 4);
    if (type != sht_symtab && type != sht_dynsym)
      continue;
    uint64_t const syms = section(i, sh_offset, 8), size = section(i, sh_size, 8);
    uint64_t const link = section(i, sh_link, 4);
    uint64_t const strs = section(link, sh_offset, 8), strs_size = section(link, sh_size, 8);
    if (!b.holds(syms, size) || !b.holds(strs, strs_size))
      continue;
    for (uint64_t s = syms; s + sym_size <= syms + size; s += sym_size) {
      uint64_t const at = b.at(s + st_name, 4);
      if (!b.at(s + st_shndx, 2) || at >= strs_size || strs_size - at <= wanted)
        continue;
      unsigned k = 0;
      while (k <= wanted && b.data[strs + at + k] == static_cast<uint8_t>(name[k]))
        ++k;
      if (k > wanted)
        return true;
    }
  }
  return false;
}

// Appends s to text[used..size-1), keeping the NUL.
void append(char *text, unsigned size, unsigned &used, const char *s)
{
  while (*s && used + 1 < size)
    text[used++] = *s++;
  text[used] = 0;
}

} // namespace

bool Dynamic_relocations::any() const
{
  for (uint64_t s : size)
    if (s)
      return true;
  return false;
}

bool unapplied_relocations(Elf_file const &file, Dynamic_relocations *out)
{
  Segment dynamic;
  if (!file.find(SEG_DYNAMIC, &dynamic))
    return false;
  Module const &m = file.module();
  File_bytes const b{reinterpret_cast<const uint8_t *>(m.start), m.end - m.start};
  Dynamic_relocations found{};
  // The file bytes of the segment (the loader's reading checked that they lie in the file).
  for (uint64_t at = dynamic.file_offset; at + 16 <= dynamic.file_offset + dynamic.file_size; at += 16) {
    uint64_t const tag = b.at(at, 8), value = b.at(at + 8, 8);
    if (tag == dt_null)
      break;
    found.in_code |= tag == dt_textrel;
    for (unsigned t = 0; t < Dynamic_relocations::tables; ++t)
      if (tag == tables[t].size_tag)
        found.size[t] = value;
  }
  if (!found.any() || defines_symbol(b, relocates_itself_symbol))
    return false;
  *out = found;
  return true;
}

void relocation_listing(Dynamic_relocations const &r, char *text, unsigned size)
{
  unsigned used = 0;
  if (!size)
    return;
  text[0] = 0;
  for (unsigned t = 0; t < Dynamic_relocations::tables; ++t) {
    if (!r.size[t])
      continue;
    char number[21], *p = number + sizeof number;
    *--p = 0;
    uint64_t v = r.size[t];
    do
      *--p = char('0' + v % 10);
    while (v /= 10);
    append(text, size, used, used ? ", " : "");
    append(text, size, used, tables[t].name);
    append(text, size, used, " of ");
    append(text, size, used, p);
    append(text, size, used, " bytes");
  }
  if (r.in_code)
    append(text, size, used, " (some in the code)");
}
