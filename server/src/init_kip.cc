// The kernel info page: found in the loaded kernel, checked, and filled.
#include "init_kip.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "assert_sites.h"
#include "boot_modules.h"
#include "elf.h"
#include "kernel_records.h"
#include "loader_stops.h"
#include "panic.h"
#include "region.h"

namespace {

enum : uint64_t { page_size = 4096 };

uint8_t *page_bytes(wz_kernel_info_t *kip) { return reinterpret_cast<uint8_t *>(kip); }

// The descriptor area may lie at any byte offset the kernel chose: stored byte-wise.
void write_desc(uint8_t *at, uint64_t low, uint64_t high)
{
  Mem_desc d{low, high};
  memcpy(at, &d, sizeof(d));
}

// The descriptor type of a reserved region; 0 for types the kernel is not told about.
unsigned mem_desc_type(Region::Type type)
{
  switch (type) {
  case Region::Gap:
  case Region::Boot:
  case Region::Ram: return 0;
  case Region::Tessel: return mem_desc_dedicated;
  case Region::Info: return mem_desc_info;
  case Region::Root: return mem_desc_bootloader;
  case Region::Arch: return mem_desc_arch;
  case Region::Kern:
  default: return mem_desc_reserved;
  }
}

} // namespace

wz_kernel_info_t *find_kip(Module const &kernel, uint64_t offset, unsigned node)
{
  Elf_file const file(kernel);
  Kip_search const k = search_kip_segment(file, offset, node, In_memory());
  if (k.verdict == Kip_search::found) {
    printf("  found node %u kernel info page (via ELF) at %p\n", node, (void *)k.address);
    return reinterpret_cast<wz_kernel_info_t *>(k.address);
  }
  if (k.verdict == Kip_search::none)
    return nullptr;
  if (uint64_t a = search_kip_magic(file, offset, In_memory())) {
    printf("  found kernel info page at %lx\n", (unsigned long)a);
    return reinterpret_cast<wz_kernel_info_t *>(a);
  }
  panic(stop_kip_too_old);
}

void copy_version_strings(wz_kernel_info_t const *from, wz_kernel_info_t *to)
{
  unsigned o = from->offset_version_strings;
  const char *s = reinterpret_cast<const char *>(from) + 16 * o;
  // The strings are the page's: only those that end inside it are copied.
  const char *page_end = reinterpret_cast<const char *>(from) + page_size;
  size_t n = 0;
  while (s + n < page_end && s[n]) {
    const void *nul = memchr(s + n, 0, size_t(page_end - (s + n)));
    if (!nul)
      break;
    n = size_t(static_cast<const char *>(nul) - s) + 1;
  }
  to->offset_version_strings = uint8_t(o);
  memcpy(reinterpret_cast<char *>(to) + 16 * o, s, n);
}

void init_kip(wz_kernel_info_t *kip, boot_info_t const *bi, wzutil_wzmod_info const *mbi,
              Region_list &ram, Region_list &regions)
{
  wz_kernel_info_t *wzi = kip;
  if ((wzi->version & kip_version_mask) != kip_version)
    panic(stop_other_kernel);

  uint8_t *md = page_bytes(wzi) + (wzi->mem_info >> 32);
  WZ_ASSERT_SITE((unsigned long)md - (unsigned long)wzi >= sizeof(*wzi),
                 assert_site::kip_descriptor_area);

  // The kernel's area has room for this many descriptors; nothing is written behind it, nor
  // behind the end of the page, whatever slot count the kernel image claims.
  uint64_t const area = wzi->mem_info >> 32;
  uint64_t const page_slots = area < page_size ? (page_size - area) / sizeof(Mem_desc) : 0;
  uint32_t slots = uint32_t(wzi->mem_info);
  if (slots > page_slots)
    slots = uint32_t(page_slots);
  uint32_t written = 0, dropped = 0;
  auto put = [&](uint64_t low, uint64_t high) {
    if (written == slots) {
      ++dropped;
      return;
    }
    write_desc(md, low, high);
    md += sizeof(Mem_desc);
    ++written;
  };

  // RAM: the whole 1 KiB blocks inside each region.  A region that holds no whole block gets
  // no descriptor: its bounds would come out inverted, and for one below 1 KiB at address 0
  // the last address would wrap round to the top of the address space.
  for (Region &r : ram) {
    uint64_t first = (r.begin() + 0x3FF) & ~0x3FFull;
    uint64_t end = (r.end() + 1) & ~0x3FFull;   // exclusive; 0 for RAM up to the top
    bool to_top = r.end() == ~0ull;
    if (first < r.begin() || (!to_top && first >= end))
      continue;
    put(first | mem_desc_conventional, end - 1);
  }

  // Reserved ranges, widened to whole 1 KiB blocks at the start.
  for (Region &r : regions) {
    unsigned type = mem_desc_type(r.type());
    if (!type)
      continue;
    unsigned sub = (type == mem_desc_info || type == mem_desc_bootloader || type == mem_desc_arch)
                   ? (r.sub_type() & 0xF) : 0;
    put((r.begin() & ~0x3FFull) | (uint64_t(r.kip_flag()) << 8) | (sub << 4) | type,
        (r.end() - 1) | 0x3FF);
  }
  if (dropped)
    printf("  WARNING: kernel info page has room for %u memory descriptors, %u not written\n",
           slots, dropped);

  wzi->mbi_address = reinterpret_cast<uintptr_t>(mbi);
  wzi->tessel_ip = bi->tessel_entry;
  printf("  Tessel config    node: %d   ip:%08lx\n", wzi->node, (unsigned long)bi->tessel_entry);
  wzi->root_ip = bi->roottask_entry;
  printf("  Roottask config  node: %d   ip:%08lx\n", wzi->node, (unsigned long)bi->roottask_entry);

  const char *name = bi->platform_name ? bi->platform_name : "rpi";
  memset(wzi->platform_name, 0, sizeof(wzi->platform_name));
  memcpy(wzi->platform_name, name, strnlen(name, sizeof(wzi->platform_name) - 1));
}
