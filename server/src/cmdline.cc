// The loader's own command line and the procedures behind its options.
#include "cmdline.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "assert_sites.h"
#include "boot_modules.h"
#include "panic.h"
#include "region.h"

static_assert(Loader_options::max_mem == ram_list_capacity,
              "room for as many -mem= ranges as the RAM list holds");
static_assert(Loader_options::no_maxmem == Region_list::none, "no -maxmem= is no limit of the RAM list");

bool add_mem_options(Loader_options const &options)
{
  // A "-mem=" that gives no range leaves the board's own RAM report in use, or RAM out of the
  // list: either way not what the line asked for, so it is named.
  for (unsigned i = 0; i < options.mem_unused && i < Loader_options::max_unused_mem; ++i) {
    Loader_options::Unused_mem const &u = options.unused_mem[i];
    int len = 0;
    while (u.word[len] && !is_white_space(u.word[len]))
      ++len;
    printf("  WARNING: '%.*s' not used: %s\n", len, u.word, u.why);
  }
  if (options.mem_unused > Loader_options::max_unused_mem)
    printf("  WARNING: %u more '-mem=' options not used\n", options.mem_unused - Loader_options::max_unused_mem);
  if (options.mem_given > Loader_options::max_mem)
    panic("Too many '-mem=' options: %u, at most %u", options.mem_given,
          Loader_options::max_mem);
  for (unsigned i = 0; i < options.mem_given; ++i) {
    uint64_t const size = options.mem[i].size, start = options.mem[i].start;
    // RAM that would run past the top of the address space is no RAM there is.
    if (size - 1 > ~0ull - start)
      panic("Bogus '-mem=0x%lx@0x%lx' parameter: the range passes the end of the address space",
            (unsigned long)size, (unsigned long)start);
    ram_list.add(Region::start_size(start, size, ".ram", Region::Ram, 0, false));
  }
  return options.mem_given > 0;
}

uint64_t modaddr_option(Loader_options const &options, uint64_t mod_addr)
{
  if (!options.modaddr_given)
    return mod_addr;
  uint64_t const addr = options.modaddr;
  // All ones, or any address whose 4 KiB round-up passes the top of the address space.
  if (addr > ~0ull - 4095)
    panic("Bogus '-modaddr 0x%lx' parameter\n", (unsigned long)addr);
  return addr;
}

uint64_t round_mod_addr(uint64_t mod_addr)
{
  return (mod_addr + 4095) & ~uint64_t(4095);
}

void verbose_memset(uint64_t begin, uint64_t end, uint8_t byte)
{
  WZ_ASSERT_SITE(begin <= end, assert_site::preset_range);
  printf("Presetting memory %16lx - %16lx to '0x%x'\n", (unsigned long)begin,
         (unsigned long)end, byte);
  // end - begin + 1 bytes, written without forming that count (2^64 for the whole space).
  uint8_t *const first = reinterpret_cast<uint8_t *>(begin);
  memset(first, byte, end - begin);
  first[end - begin] = byte;
}

namespace {

// Calls part(first, last) for every piece of [b, e] that no regions_list entry covers, in
// ascending order.
template <typename F>
void for_each_free_part(uint64_t b, uint64_t const e, F part)
{
  for (Region const &q : regions_list) {
    if (q.end() < b)
      continue;
    if (q.begin() > e)
      break;
    if (b < q.begin())
      part(b, q.begin() - 1);
    // A region up to the end of [b, e] leaves nothing behind it (at the last address b would
    // wrap to 0).
    if (q.end() >= e)
      return;
    b = q.end() + 1;
  }
  part(b, e);
}

} // namespace

void preset_free_ram(uint8_t byte)
{
  // A range the firmware will not give up is left as it is.
  auto preset = [byte](uint64_t begin, uint64_t end) {
    if (boot_memory.claim(begin, end, "the memory preset", false))
      verbose_memset(begin, end, byte);
  };
  for (Region const &r : ram_list)
    for_each_free_part(r.begin(), r.end(), preset);
}

void preset_free_ram_keeping(uint8_t byte, wzutil_wzmod_info const *mbi)
{
  static Region kept[2 * Boot_image::max_mbi_entries];
  unsigned count = 0;
  auto keep = [&](uint64_t b, uint64_t e) {
    if (count == sizeof(kept) / sizeof(kept[0]))
      panic("Too many module ranges to keep out of the memory preset");
    kept[count++] = Region(b, e, ".preset-kept", Region::Boot);
  };
  auto const *entries = reinterpret_cast<const Module_entry *>(mbi->mods_addr);
  for (unsigned i = 0; i < mbi->mods_count; ++i)
    if (entries[i].mod_end > entries[i].mod_start)
      for_each_free_part(entries[i].mod_start, entries[i].mod_end - 1, keep);
  for (unsigned k = 0; k < count; ++k)
    regions_list.add(kept[k]);
  preset_free_ram(byte);
  for (unsigned k = 0; k < count; ++k)
    regions_list.sub(kept[k]);
}
