// The two loader passes over an ELF file: reserve its segments, then load them.
#include "elf_loader.h"

#include <stdio.h>
#include <string.h>

#include "elf.h"
#include "panic.h"
#include "relocation_rule.h"

namespace {

const char unknown_name[] = ".[Unknown]";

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
struct Placement
{
  uint64_t lowest = ~0ull;
  uint64_t highest = 0;     // inclusive
  uint64_t alignment = 1;
  bool has_dynamic = false;
  bool must_move = false;

  void add(Segment const &s)
  {
    if (!s.mem_size)
      return;
    if ((s.kind & SEG_KIND_MASK) == SEG_DYNAMIC)
      has_dynamic = true;
    if (!(s.kind & SEG_ALLOC))
      return;
    uint64_t last = s.paddr + s.mem_size - 1;
    if (s.paddr < lowest) lowest = s.paddr;
    if (last > highest) highest = last;
    if (s.align > alignment) alignment = s.align;
    // The linked place must lie wholly in one RAM region and clear of everything reserved but
    // module data (the modules are moved out of the way later).
    Region range(s.paddr, last);
    if (!ram_list.contains(range) || regions_list.find_conflict(range))
      must_move = true;
  }
};

// A kernel, root pager or root task is entered at its ELF entry + offset (the kernel by a
// call, the others through the kernel info page): an entry that is no instruction of the file
// would jump into nothing, silently, after "Starting kernel".
void check_entry(Elf_file const &file, uint64_t offset)
{
  if (const char *fault = file.entry_fault(offset))
    panic(fault, (unsigned long)(file.entry() + offset), region_name(file.module()),
          unsigned(instruction_size));
}

// A kernel that lists relocations nobody applies would run with its pointers unset, silently:
// refused with the image builder's own words (boot_image/relocation_rule.h).
void check_relocations(Elf_file const &file)
{
  Dynamic_relocations r;
  if (!unapplied_relocations(file, &r))
    return;
  char listed[200];
  relocation_listing(r, listed, sizeof listed);
  panic("kernel '%s': %s: expected %s, found %s; %s (see docs/kernel-contract.md#elf-files)",
        region_name(file.module()), relocation_subject, relocation_expected, listed, relocation_fix);
}

// Enters a segment placed with offset into the regions list as a region of type.
void register_segment(Module const &m, Segment const &s, Region::Type type, uint64_t offset)
{
  int16_t const sub_type = type == Region::Root ? Region::root_task_sub_type : 0;
  Region r = Region::start_size(s.paddr + offset, s.mem_size, region_name(m), type, sub_type,
                                type != Region::Kern);
  if (Region *conflict = regions_list.find_conflict(r))
    regions_list.overlap_panic(r, *conflict);
  boot_memory.claim(r.begin(), r.end(), region_name(m));
  regions_list.add(r, true);
}

// Copies a segment to its place (+ offset), zero-fills its rest and names its region after
// the module.
void load_segment(Module const &m, Segment const &s, uint64_t offset)
{
  uint64_t dest = s.paddr + offset;
  if (!ram_list.contains(Region(dest, dest + s.mem_size - 1))) {
    puts("To be loaded binary region is out of memory region.");
    printf(" Binary region: %lx - %lx\n", (unsigned long)dest, (unsigned long)(dest + s.mem_size));
    ram_list.dump_ram(false);
    panic("Binary outside memory");
  }
  uint8_t *d = reinterpret_cast<uint8_t *>(dest);
  // Straight from the module's storage to the segment's place.  The runtime's memcpy moves
  // 128-byte blocks of register pairs (then pairs, a word and single bytes) when both sides
  // agree modulo 8, and goes byte by byte otherwise.
  memcpy(d, reinterpret_cast<const uint8_t *>(m.start + s.file_offset), s.file_size);
  if (s.file_size < s.mem_size)
    memset(d + s.file_size, 0, s.mem_size - s.file_size);

  Region *r = regions_list.find(Region(dest, dest));
  if (!r) {
    printf("could not find %lx\n", (unsigned long)dest);
    regions_list.dump();
    panic("Oops: region for module not found\n");
  }
  r->name(region_name(m));
}

} // namespace

void reserve_binary(Module const &module, Region::Type type, uint64_t *offset, unsigned node,
                    uint64_t min_align)
{
  bool reloc = has_reloc_request(module);
  printf("  Scanning %s\n", module.name);

  // One reading of the headers serves the placement, the entry check and the reservation.
  Elf_file const file(module);
  if (!file.ok()) {
    putchar('\n');
    panic(elf_refusal_format, file.error());
  }
  if (type == Region::Kern)
    check_relocations(file);
  Placement g;
  g.must_move = reloc;
  file.each([&g](Segment const &s) { g.add(s); return 0; });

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
  check_entry(file, off);

  file.each_alloc([&](Segment const &s) {
    register_segment(module, s, type, off);
    return 0;
  });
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

  Elf_file const file(module);
  if (!file.ok())
    panic("Can't load module (%s)\n", file.error());
  file.each_alloc([&](Segment const &s) {
    load_segment(module, s, offset);
    return 0;
  });
  uint64_t const entry = file.entry();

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
  print_short_name(cmdline);
}
