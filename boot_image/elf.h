#pragma once
// Reading the program headers of an ELF64 AArch64 file that lies in memory as a module.  An
// Elf_file reads the ELF header and every program header once, checks them as a whole and keeps
// what it read; the loader's passes over a binary (reserving, loading, finding the kernel info
// page and the kernel options records) and the image builder's checks all read a file through
// it, so that both judge a file by the same rules.
#include <stdint.h>

#include "module.h"

// The kind handed to a segment handler: a type code (bits 16-23) or the loadable bits, plus
// the access bits.
enum : uint32_t
{
  SEG_READ = 0x1,
  SEG_WRITE = 0x2,
  SEG_EXEC = 0x4,
  SEG_ALLOC = 0x100,        // occupies memory
  SEG_LOAD = 0x200,         // has contents in the file
  SEG_DYNAMIC = 0x10000,
  SEG_KIP = 0x100000,       // the kernel info page(s)
  SEG_KOPTS = 0x110000,     // the kernel options record(s)
  SEG_KIND_MASK = 0xFF0000,
};

// Program header types with a meaning for the loader.
enum : uint32_t
{
  PT_TYPE_NULL = 0,
  PT_TYPE_LOAD = 1,
  PT_TYPE_DYNAMIC = 2,
  PT_TYPE_KIP = 0x10,
  PT_TYPE_KOPTS = 0x11,
};

// One program header as a walk hands it on.
struct Segment
{
  uint64_t file_offset;   // p_offset
  uint64_t file_size;     // p_filesz
  uint64_t paddr;
  uint64_t vaddr;
  uint64_t mem_size;      // p_memsz
  uint64_t align;
  uint32_t kind;
};

// Error texts of an Elf_file that cannot be read.
extern const char elf_error_no_elf[];      // "no ELF executable"
extern const char elf_error_arch[];        // "wrong ELF architecture"
// A header or program header table that does not fit into the module, or a segment whose
// file contents lie outside it: nothing of such a file is read or handed on.
extern const char elf_error_invalid[];     // "invalid binary"

// What the loader says when it reserves a file that is not ok (a printf format: the error).
extern const char elf_refusal_format[];    // "Could not gather load section infos (%s)"

// AArch64 instructions: 4 bytes, 4-byte aligned.
constexpr uint64_t instruction_size = 4;

// What the loader says of an entry it will not jump to (printf formats: the entry + offset,
// the file's name, and for the first the instruction size).
extern const char entry_misaligned_format[];  // "Entry point %lx of %s is not %u-byte aligned"
extern const char entry_outside_format[];     // "Entry point %lx of %s lies outside the file ..."

// The program headers of one ELF file in memory.  The constructor reads the ELF header and the
// program header table once, each header field by an aligned 64-bit load where the file's place
// allows (byte by byte elsewhere: the module may lie at any byte address, and an unaligned
// access faults with the MMU off), and checks the whole table before anything is handed on.
// The first `kept` used headers are kept; a file with more has the others read again, from
// the file, on each walk.
class Elf_file
{
public:
  explicit Elf_file(Module const &module);

  Module const &module() const { return module_; }
  // "" when the file is sound, else one of the error texts above.
  const char *error() const { return error_; }
  bool ok() const { return !*error_; }
  // The ELF entry address (0 for a file that is not ok).
  uint64_t entry() const { return entry_; }

  // f(Segment const &) for every used (type not 0) header in table order; a non-zero result
  // stops the walk and becomes its result.  Nothing is called for a file that is not ok.
  template <typename F>
  int each(F f) const
  {
    for (unsigned i = 0; ok() && i < count_; ++i)
      if (int r = int(f(kept_[i])))
        return r;
    if (!ok() || next_ >= phnum_)
      return 0;
    struct Context { F *f; } c{&f};
    return walk_rest([](void *context, Segment const &s) { return int((*static_cast<Context *>(context)->f)(s)); },
                     &c);
  }

  // The same over the segments that occupy memory: SEG_ALLOC with a non-zero memory size.
  template <typename F>
  int each_alloc(F f) const
  {
    return each([&f](Segment const &s) { return s.mem_size && (s.kind & SEG_ALLOC) ? int(f(s)) : 0; });
  }

  // The first segment whose type code is type_code (SEG_KIP or SEG_KOPTS), to found unless it
  // is null; false when there is none or the file is not ok.
  bool find(uint32_t type_code, Segment *found) const;

  // Whether [address, address + size) lies inside the memory of one loadable segment of the
  // file placed with offset (p_paddr + offset up to p_memsz): the kernel info pages and the
  // kernel options records are read and written only there.  False for a file that is not ok.
  bool in_loaded_segment(uint64_t offset, uint64_t address, uint64_t size) const;

  // Why the loader would not jump to the entry + offset: entry_misaligned_format or
  // entry_outside_format, or null when it would.  An entry must be a 4-byte aligned address
  // with a whole instruction on the file contents of a loadable segment (the zero-filled rest
  // holds no code).
  const char *entry_fault(uint64_t offset) const;

private:
  static constexpr unsigned kept = 16;
  int walk_rest(int (*f)(void *, Segment const &), void *context) const;

  Module module_;
  const char *error_;
  uint64_t entry_ = 0;
  uint64_t phoff_ = 0, phentsize_ = 0, phnum_ = 0;
  unsigned count_ = 0;   // headers kept
  uint64_t next_ = 0;    // the table index behind the last header kept
  Segment kept_[kept];
};

// Every handler context starts with the module the walk reads; handlers extend it.
struct Segment_context
{
  Module module;
};

// Called per program header (type 0 skipped) with p_offset, p_filesz, p_paddr, p_vaddr,
// p_memsz, p_align and the kind.  A non-zero result stops the walk and becomes its result.
typedef int (*Segment_handler)(Segment_context *context, uint64_t file_offset, uint64_t file_size,
                               uint64_t paddr, uint64_t vaddr, uint64_t mem_size, uint64_t align,
                               uint32_t kind);

// Reads context->module as an Elf_file and calls handler for each used header.  Result -1 with
// *error set to one of the texts above; otherwise *error is "" and the result is the first
// non-zero handler result, or 0.  entry, when given, receives the ELF entry address.
int walk_elf_segments(Segment_handler handler, Segment_context *context, const char **error,
                      uint64_t *entry = nullptr);

// The bytes a file's loadable segments put at an address once the file is loaded: the loader
// reads them from memory (In_memory), the image builder from the file.  The loader's searches
// for the kernel info page and the kernel options record read through this, so that both
// search alike.
class Loaded_bytes
{
public:
  // Copies [address, address + n) to out; false when they are not there to read.
  virtual bool read(uint64_t address, void *out, unsigned n) const = 0;
  uint64_t le(uint64_t address, unsigned width) const;  // 0 when not there

protected:
  ~Loaded_bytes() = default;
};

// The loaded bytes where they lie: in memory, byte by byte (a record may lie at any address).
class In_memory : public Loaded_bytes
{
public:
  bool read(uint64_t address, void *out, unsigned n) const override;
};
