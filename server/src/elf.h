#pragma once
// Walking the program headers of an ELF64 AArch64 file that lies in memory as a module.  The
// loader's passes over a binary (reserving, loading, finding the kernel info page and the
// kernel options records) all go through walk_elf_segments, through the callable forms
// for_each_segment and for_each_alloc_segment below.
#include <stdint.h>
#include "boot_modules.h"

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

// Error texts of walk_elf_segments.
extern const char elf_error_no_elf[];      // "no ELF executable"
extern const char elf_error_arch[];        // "wrong ELF architecture"
// A header or program header table that does not fit into the module, or a segment whose
// file contents lie outside it: nothing of such a file is read or handed to a handler.
extern const char elf_error_invalid[];     // "invalid binary"

// Checks the ELF header and the whole program header table of context->module, then calls
// handler for each header.  Result -1 with *error set to one of the texts above; otherwise
// *error is "" and the result is the first non-zero handler result, or 0.  entry, when given,
// receives the ELF entry address.
int walk_elf_segments(Segment_handler handler, Segment_context *context, const char **error,
                      uint64_t *entry = nullptr);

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

// walk_elf_segments with a callable in place of the handler and its context: f(Segment const &)
// for every header; a non-zero result stops the walk.  Results, error and entry as there.
template <typename F>
int for_each_segment(Module const &module, F f, const char **error, uint64_t *entry = nullptr)
{
  struct Context : Segment_context
  {
    F *f;
  } c;
  c.module = module;
  c.f = &f;
  Segment_handler handler = [](Segment_context *context, uint64_t file_offset, uint64_t file_size,
                               uint64_t paddr, uint64_t vaddr, uint64_t mem_size, uint64_t align,
                               uint32_t kind) {
    return int((*static_cast<Context *>(context)->f)(
        Segment{file_offset, file_size, paddr, vaddr, mem_size, align, kind}));
  };
  return walk_elf_segments(handler, &c, error, entry);
}

// The same over the segments that occupy memory: SEG_ALLOC with a non-zero memory size.
template <typename F>
int for_each_alloc_segment(Module const &module, F f, const char **error,
                           uint64_t *entry = nullptr)
{
  return for_each_segment(
      module, [&f](Segment const &s) { return s.mem_size && (s.kind & SEG_ALLOC) ? int(f(s)) : 0; },
      error, entry);
}

// The first segment whose type code is type_code (SEG_KIP or SEG_KOPTS): result 1 with its
// p_paddr and p_memsz; 0 when there is none; -1 when the module is no valid ELF file.
int find_segment(Module const &module, uint32_t type_code, uint64_t *paddr, uint64_t *mem_size);

// Whether [address, address + size) lies inside the memory of one loadable segment of the
// module placed with offset (p_paddr + offset up to p_memsz): the kernel info pages and the
// kernel options records are read and written only there.  False for no valid ELF file.
bool in_loaded_segment(Module const &module, uint64_t offset, uint64_t address, uint64_t size);
