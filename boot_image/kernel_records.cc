// The loader's searches for the kernel info page and the kernel options record in a loaded
// kernel, over the bytes its segments put in place: the loader reads them from memory, the
// image builder's kernel checks from the file, so both find the same record or none.
#include "kernel_records.h"

#include <stddef.h>

#include "elf.h"

namespace {

enum : uint64_t { page_size = kip_page_size };
enum : unsigned { record_size = sizeof(Kernel_options) };

} // namespace

#define KOPT_FIELD(f) unsigned(offsetof(Kernel_options, f))

Kip_search search_kip_segment(Elf_file const &kernel, uint64_t offset, unsigned node,
                              Loaded_bytes const &loaded)
{
  Segment s;
  if (!kernel.find(SEG_KIP, &s))
    return Kip_search{Kip_search::no_segment, Kip_search::no_node, 0, 0, 0};
  Kip_search r{Kip_search::none, s.mem_size < kip_min_size ? Kip_search::too_small : Kip_search::no_node,
               0, s.paddr, s.mem_size};
  // A last page needs only the loader's kip_min_size bytes.
  uint64_t address = s.paddr + offset;
  for (uint64_t left = s.mem_size; left >= kip_min_size;
       left = left > page_size ? left - page_size : 0, address += page_size) {
    r.address = address;
    if (address % alignof(wz_kernel_info_t)) {
      r.why = Kip_search::misaligned;
      return r;
    }
    if (!kernel.in_loaded_segment(offset, address, kip_min_size)) {
      r.why = Kip_search::not_loaded;
      return r;
    }
    if (loaded.le(address + offsetof(wz_kernel_info_t, node), 1) == node) {
      r.verdict = Kip_search::found;
      return r;
    }
  }
  return r;
}

uint64_t search_kip_magic(Elf_file const &kernel, uint64_t offset, Loaded_bytes const &loaded)
{
  uint64_t found = 0;
  bool have = false;
  kernel.each_alloc([&](Segment const &s) {
    // Behind the file's bytes the segment holds zeros, and the magic has no zero byte: only the
    // page boundaries over the file's bytes are read.
    uint64_t const first = s.paddr + offset, last = first + (s.mem_size - 1);
    for (uint64_t a = (first + page_size - 1) & ~(page_size - 1);
         a >= first && a - first < s.file_size && a <= last && last - a >= 3; a += page_size) {
      if (have && a >= found)
        break;
      if (loaded.le(a, 4) == kip_magic) {
        found = a;
        have = true;
        break;
      }
    }
    return 0;
  });
  return found;
}

const char kernel_options_no_node[] = "Cannot find node in kernel options page";
const char kernel_options_not_found[] = "Could not find kernel options page";
const char kernel_options_bad_version[] =
    "Cannot boot kernel with incompatible options version: %lu, need %u";

const char *Options_search::message() const
{
  switch (verdict) {
  case no_node: return kernel_options_no_node;
  case not_loaded:
  case bad_magic: return kernel_options_not_found;
  case bad_version: return kernel_options_bad_version;
  case found: break;
  }
  return "";
}

Options_search search_kernel_options(Elf_file const &kernel, uint64_t offset, unsigned node,
                                     uint64_t kip, Loaded_bytes const &loaded)
{
  Options_search r{Options_search::no_node, false, 0, 0, 0, 0, 0};
  Segment s;
  if (kernel.find(SEG_KOPTS, &s)) {
    r.via_segment = true;
    r.segment_paddr = s.paddr;
    r.segment_size = s.mem_size;
    uint64_t address = s.paddr + offset;
    for (uint64_t left = s.mem_size; left >= record_size; left -= record_size, address += record_size) {
      // The segment's place comes from the file: records outside what the kernel's loadable
      // segments brought are not read.
      if (!kernel.in_loaded_segment(offset, address, record_size))
        break;
      if (loaded.le(address + KOPT_FIELD(node), 4) == node) {
        r.address = address;
        break;
      }
    }
    if (!r.address)
      return r;
  } else {
    r.address = (kip + kip_min_size + page_size - 1) & ~(page_size - 1);
    if (!kernel.in_loaded_segment(offset, r.address, record_size)) {
      r.verdict = Options_search::not_loaded;
      return r;
    }
  }
  r.magic = uint32_t(loaded.le(r.address + KOPT_FIELD(magic), 4));
  r.version = uint32_t(loaded.le(r.address + KOPT_FIELD(version), 4));
  r.verdict = r.magic != kernel_options_magic         ? Options_search::bad_magic
              : r.version != kernel_options_version ? Options_search::bad_version
                                                    : Options_search::found;
  return r;
}

