// Program header walk over an ELF64 little-endian AArch64 file in memory.
#include "elf.h"

#include "le_bytes.h"

const char elf_error_no_elf[] = "no ELF executable";
const char elf_error_arch[] = "wrong ELF architecture";
const char elf_error_invalid[] = "invalid binary";

namespace {

// ELF64 header and program header field offsets.
enum : unsigned
{
  EH_CLASS = 4, EH_DATA = 5, EH_MACHINE = 18, EH_ENTRY = 24, EH_PHOFF = 32,
  EH_PHENTSIZE = 54, EH_PHNUM = 56, EH_SIZE = 64,
  PH_TYPE = 0, PH_FLAGS = 4, PH_OFFSET = 8, PH_VADDR = 16, PH_PADDR = 24, PH_FILESZ = 32,
  PH_MEMSZ = 40, PH_ALIGN = 48, PH_SIZE = 56,
};
enum : unsigned { ELFCLASS64 = 2, ELFDATA2LSB = 1, EM_AARCH64 = 183 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

// The module may lie at any byte address: every field is read byte-wise.
uint16_t rd16(const uint8_t *p) { return uint16_t(read_le(p, 2)); }
uint32_t rd32(const uint8_t *p) { return uint32_t(read_le(p, 4)); }
uint64_t rd64(const uint8_t *p) { return read_le(p, 8); }

struct Phdr
{
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

Phdr read_phdr(const uint8_t *p)
{
  return Phdr{rd32(p + PH_TYPE), rd32(p + PH_FLAGS), rd64(p + PH_OFFSET), rd64(p + PH_VADDR),
              rd64(p + PH_PADDR), rd64(p + PH_FILESZ), rd64(p + PH_MEMSZ), rd64(p + PH_ALIGN)};
}

uint32_t segment_kind(Phdr const &ph)
{
  uint32_t kind = 0;
  switch (ph.type) {
  case PT_TYPE_LOAD: kind = SEG_ALLOC | SEG_LOAD; break;
  case PT_TYPE_DYNAMIC: kind = SEG_DYNAMIC; break;
  case PT_TYPE_KIP: kind = SEG_KIP; break;
  case PT_TYPE_KOPTS: kind = SEG_KOPTS; break;
  default: break;
  }
  if (ph.flags & PF_R) kind |= SEG_READ;
  if (ph.flags & PF_W) kind |= SEG_WRITE;
  if (ph.flags & PF_X) kind |= SEG_EXEC;
  return kind;
}

// A segment is sound when its file contents lie inside the file (a segment without file bytes
// reads nothing, wherever its offset points), a loadable segment holds no more file bytes than
// memory, and its memory range does not wrap around the address space.
bool segment_fits(Phdr const &ph, uint64_t file_size)
{
  if (ph.filesz && (ph.offset > file_size || ph.filesz > file_size - ph.offset))
    return false;
  if (ph.type == PT_TYPE_LOAD && ph.filesz > ph.memsz)
    return false;
  if (ph.type == PT_TYPE_LOAD && ph.memsz && ph.paddr + (ph.memsz - 1) < ph.paddr)
    return false;
  return true;
}

} // namespace

int walk_elf_segments(Segment_handler handler, Segment_context *context, const char **error,
                      uint64_t *entry)
{
  Module const &m = context->module;
  const uint8_t *h = reinterpret_cast<const uint8_t *>(m.start);
  uint64_t size = m.end > m.start ? m.end - m.start : 0;

  if (size < 4 || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
    *error = elf_error_no_elf;
    return -1;
  }
  if (size < EH_SIZE) {
    *error = elf_error_invalid;
    return -1;
  }
  if (h[EH_CLASS] != ELFCLASS64 || h[EH_DATA] != ELFDATA2LSB || rd16(h + EH_MACHINE) != EM_AARCH64) {
    *error = elf_error_arch;
    return -1;
  }

  uint64_t phoff = rd64(h + EH_PHOFF);
  uint64_t phentsize = rd16(h + EH_PHENTSIZE);
  uint64_t phnum = rd16(h + EH_PHNUM);
  // The whole table must lie inside the file and every entry must hold a full header; both
  // factors are below 2^16, so the product cannot overflow.
  if (phnum && (phentsize < PH_SIZE || phoff > size || phnum * phentsize > size - phoff)) {
    *error = elf_error_invalid;
    return -1;
  }
  // An unused (type 0) header is skipped below, so its other fields mean nothing.
  for (uint64_t i = 0; i < phnum; ++i) {
    Phdr const ph = read_phdr(h + phoff + i * phentsize);
    if (ph.type != PT_TYPE_NULL && !segment_fits(ph, size)) {
      *error = elf_error_invalid;
      return -1;
    }
  }

  if (entry)
    *entry = rd64(h + EH_ENTRY);
  *error = "";
  for (uint64_t i = 0; i < phnum; ++i) {
    Phdr ph = read_phdr(h + phoff + i * phentsize);
    if (ph.type == PT_TYPE_NULL)
      continue;
    int r = handler(context, ph.offset, ph.filesz, ph.paddr, ph.vaddr, ph.memsz, ph.align,
                    segment_kind(ph));
    if (r)
      return r;
  }
  return 0;
}

int find_segment(Module const &module, uint32_t type_code, uint64_t *paddr, uint64_t *mem_size)
{
  const char *error;
  Segment found{};
  int r = for_each_segment(
      module,
      [&](Segment const &s) {
        if ((s.kind & SEG_KIND_MASK) != type_code)
          return 0;
        found = s;
        return 1;
      },
      &error);
  if (r == 1) {
    *paddr = found.paddr;
    *mem_size = found.mem_size;
  }
  return r;
}

bool in_loaded_segment(Module const &module, uint64_t offset, uint64_t address, uint64_t size)
{
  const char *error;
  auto inside = [&](Segment const &s) {
    uint64_t const begin = s.paddr + offset;
    if (address < begin)
      return false;
    uint64_t const into = address - begin;
    return into <= s.mem_size && size <= s.mem_size - into;
  };
  return for_each_alloc_segment(module, inside, &error) == 1;
}
