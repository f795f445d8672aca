// The two loader passes over an ELF file: reserve its segments, then load them.
#include "elf_loader.h"

#include <stdio.h>
#include <string.h>

#include "elf.h"
#include "panic.h"

namespace {

const char unknown_name[] = ".[Unknown]";

constexpr uint64_t instruction_size = 4;   // AArch64 instructions: 4 bytes, 4-byte aligned

const char *region_name(Module const &m) { return m.name ? m.name : unknown_name; }

bool has_reloc_request(Module const &m)
{
  const uint8_t *value;
  uint64_t len;
  return find_attr(m.attrs, "reloc", 5, &value, &len) && len != 0;
}

unsigned log2_floor(uint64_t v)
{
  unsigned bits = 0;
  while (v >>= 1)
    ++bits;
  return bits;
}

// Where the segments want to lie, and whether the file has to go elsewhere.
struct Gather_context : Segment_context
{
  uint64_t lowest = ~0ull;
  uint64_t highest = 0;     // inclusive
  uint64_t alignment = 1;
  bool has_dynamic = false;
  bool must_move = false;
};

int gather_handler(Segment_context *context, uint64_t, uint64_t, uint64_t paddr, uint64_t,
                   uint64_t mem_size, uint64_t align, uint32_t kind)
{
  Gather_context *c = static_cast<Gather_context *>(context);
  if (!mem_size)
    return 0;
  if ((kind & SEG_KIND_MASK) == SEG_DYNAMIC)
    c->has_dynamic = true;
  if (!(kind & SEG_ALLOC))
    return 0;
  uint64_t last = paddr + mem_size - 1;
  if (paddr < c->lowest) c->lowest = paddr;
  if (last > c->highest) c->highest = last;
  if (align > c->alignment) c->alignment = align;
  // The linked place must lie wholly in one RAM region and clear of everything reserved but
  // module data (the modules are moved out of the way later).
  Region range(paddr, last);
  if (!ram_list.contains(range) || regions_list.find_conflict(range))
    c->must_move = true;
  return 0;
}

// Whether the entry address lies on the file contents of a loadable segment: the first
// instruction must be one the file brings (its zero-filled rest holds no code).
struct Entry_context : Segment_context
{
  uint64_t entry;
};

int entry_handler(Segment_context *context, uint64_t, uint64_t file_size, uint64_t paddr,
                  uint64_t, uint64_t mem_size, uint64_t, uint32_t kind)
{
  Entry_context *c = static_cast<Entry_context *>(context);
  if (!mem_size || !(kind & SEG_ALLOC) || c->entry < paddr)
    return 0;
  uint64_t const into = c->entry - paddr;
  return into < file_size && file_size - into >= instruction_size;
}

// A kernel, root pager or root task is entered at its ELF entry + offset (the kernel by a
// call, the others through the kernel info page): an entry that is no instruction of the file
// would jump into nothing, silently, after "Starting kernel".
void check_entry(Module const &m, uint64_t entry, uint64_t offset)
{
  if ((entry + offset) % instruction_size)
    panic("Entry point %lx of %s is not %u-byte aligned", (unsigned long)(entry + offset),
          region_name(m), unsigned(instruction_size));
  Entry_context c;
  c.module = m;
  c.entry = entry;
  const char *error;
  if (walk_elf_segments(entry_handler, &c, &error) != 1)
    panic("Entry point %lx of %s lies outside the file contents of its loadable segments",
          (unsigned long)(entry + offset), region_name(m));
}

struct Register_context : Segment_context
{
  Region::Type type;
  uint64_t offset;
};

int register_handler(Segment_context *context, uint64_t, uint64_t, uint64_t paddr, uint64_t,
                     uint64_t mem_size, uint64_t, uint32_t kind)
{
  Register_context *c = static_cast<Register_context *>(context);
  if (!mem_size || !(kind & SEG_ALLOC))
    return 0;
  int16_t const sub_type = c->type == Region::Root ? Region::root_task_sub_type : 0;
  Region r = Region::start_size(paddr + c->offset, mem_size, region_name(c->module), c->type,
                                sub_type, c->type != Region::Kern);
  if (Region *conflict = regions_list.find_conflict(r)) {
    printf("  New region for list %s:\t", regions_list.name());
    r.print();
    printf("  overlaps with:         \t");
    conflict->print();
    regions_list.dump();
    panic("region overlap");
  }
  regions_list.add(r, true);
  return 0;
}

struct Load_context : Segment_context
{
  uint64_t offset;
};

int load_handler(Segment_context *context, uint64_t file_offset, uint64_t file_size,
                 uint64_t paddr, uint64_t, uint64_t mem_size, uint64_t, uint32_t kind)
{
  Load_context *c = static_cast<Load_context *>(context);
  if (!mem_size || !(kind & SEG_ALLOC))
    return 0;
  uint64_t dest = paddr + c->offset;
  if (!ram_list.contains(Region(dest, dest + mem_size - 1))) {
    puts("To be loaded binary region is out of memory region.");
    printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + mem_size));
    ram_list.dump_ram(false);
    panic("Binary outside memory");
  }
  uint8_t *d = reinterpret_cast<uint8_t *>(dest);
  // Straight from the module's storage to the segment's place.  The runtime's memcpy moves 16
  // bytes per load/store pair (then a word and single bytes) when both sides are 8-byte aligned
  // and goes byte by byte otherwise: the bytes of a word copy, in fewer instructions.
  memcpy(d, reinterpret_cast<const uint8_t *>(c->module.start + file_offset), file_size);
  if (file_size < mem_size)
    memset(d + file_size, 0, mem_size - file_size);

  Region *r = regions_list.find(Region(dest, dest));
  if (!r) {
    printf("could not find %lx\n", (unsigned long)dest);
    regions_list.dump();
    panic("Oops: region for module not found\n");
  }
  r->name(region_name(c->module));
  return 0;
}

} // namespace

void reserve_binary(Module const &module, Region::Type type, uint64_t *offset, unsigned node,
                    uint64_t min_align)
{
  bool reloc = has_reloc_request(module);
  printf("  Scanning %s\n", module.name);

  Gather_context g;
  g.module = module;
  g.must_move = reloc;
  const char *error;
  uint64_t entry = 0;
  if (walk_elf_segments(gather_handler, &g, &error, &entry))
    panic("\nCould not gather load section infos (%s)", error);

  uint64_t off = 0;
  if (g.must_move && g.has_dynamic && g.lowest < g.highest) {
    uint64_t alignment = g.alignment;
    if (alignment < min_align)
      alignment = kernel_min_align;
    uint64_t base = g.lowest - g.lowest % alignment;
    uint64_t size = g.highest + 1 - base;
    uint64_t dest = boot_memory.find_free_ram(size, 0, ~0ull, log2_floor(alignment), int(node));
    if (!dest)
      panic("Not enough free memory to load binary");
    off = dest - base;
  }
  *offset = off;
  check_entry(module, entry, off);

  Register_context rc;
  rc.module = module;
  rc.type = type;
  rc.offset = off;
  if (walk_elf_segments(register_handler, &rc, &error))
    panic("\n\nThis is an invalid binary, fix it (%s).", error);
}

uint64_t load_binary(Module const &module, const char *label, uint64_t offset)
{
  printf("  Loading ");
  print_module_name(module.name, label);
  if (offset) {
    if (offset < 0x7FFFFFFFFFFFFFFFull)
      printf(" (offset %c0x%lx)", '+', (unsigned long)offset);
    else
      printf(" (offset %c0x%lx)", '-', (unsigned long)(0 - offset));
  }
  printf("\n");

  Load_context c;
  c.module = module;
  c.offset = offset;
  const char *error;
  uint64_t entry = 0;
  if (walk_elf_segments(load_handler, &c, &error, &entry))
    panic("Can't load module (%s)\n", error);

  // The file itself is no longer needed; its storage was reserved page-wise or exactly.
  uint64_t page_end = (module.end + 0xFFF) & ~0xFFFull;
  if (!regions_list.sub(Region(module.start, page_end - 1)))
    regions_list.sub(Region(module.start, module.end - 1));
  return entry + offset;
}

void print_module_name(const char *cmdline, const char *label)
{
  if (!cmdline) {
    printf("%s", label);
    return;
  }
  size_t len = 0;
  while (cmdline[len] && cmdline[len] != ' ')
    ++len;
  const char *p = len > 56 ? cmdline + len - 56 : cmdline;
  printf("%.*s", int(cmdline + len - p), p);
}
