// Program header reading over an ELF64 little-endian AArch64 file in memory.
#include "elf.h"

#include <string.h>

#include "le_bytes.h"

const char elf_error_no_elf[] = "no ELF executable";
const char elf_error_arch[] = "wrong ELF architecture";
const char elf_error_invalid[] = "invalid binary";
const char elf_refusal_format[] = "Could not gather load section infos (%s)";
const char entry_misaligned_format[] = "Entry point %lx of %s is not %u-byte aligned";
const char entry_outside_format[] =
    "Entry point %lx of %s lies outside the file contents of its loadable segments";

namespace {

// ELF64 header and program header field offsets; every field lies on its own natural
// alignment, so none crosses a 64-bit word of a header that does.
enum : unsigned
{
  EH_CLASS = 4, EH_DATA = 5, EH_MACHINE = 18, EH_ENTRY = 24, EH_PHOFF = 32,
  EH_PHENTSIZE = 54, EH_PHNUM = 56, EH_SIZE = 64,
  PH_TYPE = 0, PH_FLAGS = 4, PH_OFFSET = 8, PH_VADDR = 16, PH_PADDR = 24, PH_FILESZ = 32,
  PH_MEMSZ = 40, PH_ALIGN = 48, PH_SIZE = 56,
};
enum : unsigned { ELFCLASS64 = 2, ELFDATA2LSB = 1, EM_AARCH64 = 183 };
enum : uint32_t { PF_X = 1, PF_W = 2, PF_R = 4 };

// n 64-bit little-endian words from p: aligned loads where p is 8-byte aligned, byte reads
// elsewhere.
void load_words(uint64_t *w, const uint8_t *p, unsigned n)
{
  if (reinterpret_cast<uintptr_t>(p) % 8 == 0) {
    const uint64_t *q = static_cast<const uint64_t *>(__builtin_assume_aligned(p, 8));
    for (unsigned i = 0; i < n; ++i)
      w[i] = q[i];
  } else {
    for (unsigned i = 0; i < n; ++i)
      w[i] = read_le(p + 8 * i, 8);
  }
}

// The field of width bytes at byte offset off of words read by load_words.
uint64_t field(const uint64_t *w, unsigned off, unsigned width)
{
  uint64_t const v = w[off / 8] >> (8 * (off % 8));
  return width == 8 ? v : v & ((uint64_t(1) << (8 * width)) - 1);
}

struct Phdr
{
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

Phdr read_phdr(const uint8_t *p)
{
  uint64_t w[PH_SIZE / 8];
  load_words(w, p, PH_SIZE / 8);
  return Phdr{uint32_t(field(w, PH_TYPE, 4)), uint32_t(field(w, PH_FLAGS, 4)), w[PH_OFFSET / 8],
              w[PH_VADDR / 8], w[PH_PADDR / 8], w[PH_FILESZ / 8], w[PH_MEMSZ / 8],
              w[PH_ALIGN / 8]};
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

Segment segment_of(Phdr const &ph)
{
  return Segment{ph.offset, ph.filesz, ph.paddr, ph.vaddr, ph.memsz, ph.align, segment_kind(ph)};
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

Elf_file::Elf_file(Module const &m) : module_(m), error_(elf_error_invalid)
{
  const uint8_t *h = reinterpret_cast<const uint8_t *>(m.start);
  uint64_t const size = m.end > m.start ? m.end - m.start : 0;

  if (size < 4 || h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') {
    error_ = elf_error_no_elf;
    return;
  }
  if (size < EH_SIZE)
    return;
  uint64_t eh[EH_SIZE / 8];
  load_words(eh, h, EH_SIZE / 8);
  if (field(eh, EH_CLASS, 1) != ELFCLASS64 || field(eh, EH_DATA, 1) != ELFDATA2LSB ||
      field(eh, EH_MACHINE, 2) != EM_AARCH64) {
    error_ = elf_error_arch;
    return;
  }

  phoff_ = field(eh, EH_PHOFF, 8);
  phentsize_ = field(eh, EH_PHENTSIZE, 2);
  phnum_ = field(eh, EH_PHNUM, 2);
  // The whole table must lie inside the file and every entry must hold a full header; both
  // factors are below 2^16, so the product cannot overflow.
  if (phnum_ && (phentsize_ < PH_SIZE || phoff_ > size || phnum_ * phentsize_ > size - phoff_))
    return;
  // One pass: each header is read once, checked, and kept while there is room.  An unused
  // (type 0) header is skipped, so its other fields mean nothing.
  next_ = phnum_;
  for (uint64_t i = 0; i < phnum_; ++i) {
    Phdr const ph = read_phdr(h + phoff_ + i * phentsize_);
    if (ph.type == PT_TYPE_NULL)
      continue;
    if (!segment_fits(ph, size)) {
      count_ = 0;
      return;
    }
    if (count_ < kept)
      kept_[count_++] = segment_of(ph);
    else if (next_ == phnum_)
      next_ = i;
  }
  entry_ = field(eh, EH_ENTRY, 8);
  error_ = "";
}

int Elf_file::walk_rest(int (*f)(void *, Segment const &), void *context) const
{
  const uint8_t *h = reinterpret_cast<const uint8_t *>(module_.start);
  for (uint64_t i = next_; i < phnum_; ++i) {
    Phdr const ph = read_phdr(h + phoff_ + i * phentsize_);
    if (ph.type == PT_TYPE_NULL)
      continue;
    if (int r = f(context, segment_of(ph)))
      return r;
  }
  return 0;
}

bool Elf_file::find(uint32_t type_code, Segment *found) const
{
  return each([&](Segment const &s) {
           if ((s.kind & SEG_KIND_MASK) != type_code)
             return 0;
           if (found)
             *found = s;
           return 1;
         }) == 1;
}

bool Elf_file::in_loaded_segment(uint64_t offset, uint64_t address, uint64_t size) const
{
  return each_alloc([&](Segment const &s) {
           uint64_t const begin = s.paddr + offset;
           if (address < begin)
             return false;
           uint64_t const into = address - begin;
           return into <= s.mem_size && size <= s.mem_size - into;
         }) == 1;
}

const char *Elf_file::entry_fault(uint64_t offset) const
{
  if ((entry_ + offset) % instruction_size)
    return entry_misaligned_format;
  uint64_t const entry = entry_;
  auto on_file_contents = [entry](Segment const &s) {
    if (entry < s.paddr)
      return false;
    uint64_t const into = entry - s.paddr;
    return into < s.file_size && s.file_size - into >= instruction_size;
  };
  return each_alloc(on_file_contents) == 1 ? nullptr : entry_outside_format;
}

int walk_elf_segments(Segment_handler handler, Segment_context *context, const char **error,
                      uint64_t *entry)
{
  Elf_file const file(context->module);
  *error = file.error();
  if (!file.ok())
    return -1;
  if (entry)
    *entry = file.entry();
  return file.each([&](Segment const &s) {
    return handler(context, s.file_offset, s.file_size, s.paddr, s.vaddr, s.mem_size, s.align,
                   s.kind);
  });
}

uint64_t Loaded_bytes::le(uint64_t address, unsigned width) const
{
  uint8_t b[8] = {};
  return width <= 8 && read(address, b, width) ? read_le(b, width) : 0;
}

bool In_memory::read(uint64_t address, void *out, unsigned n) const
{
  const volatile uint8_t *p = reinterpret_cast<const volatile uint8_t *>(address);
  for (unsigned i = 0; i < n; ++i)
    static_cast<uint8_t *>(out)[i] = p[i];
  return true;
}
