// Fuzz target: an ELF file as the kernel module, through the passes a boot makes over it:
// reserve_binary, load_binary, find_kip, the kernel type from the feature strings,
// find_kernel_options, the kernel command line, the version strings and init_kip.  Each input runs twice: once at its linked place, once with
// that place taken and a "reloc" request, so that a file with a dynamic segment is moved.
// The image builder's kernel checks run on every input too: a kernel they pass must be reserved
// and loaded at its linked place wherever that place is free RAM here (a stop there is the
// file's, not this RAM's), and once loaded must get through the kernel info page and options
// searches and init_kip without a stop.
//
// RAM lies at the test fixtures' link addresses.  While the file is only read, RAM outside it
// is poisoned; once it is loaded, everything but the kernel's own segments (and the file's
// storage, which the searches read again) is poisoned: the kernel info pages and the options
// records must lie inside what the kernel brought.  A page found is a page: the version strings
// and the memory descriptors may use all of its 4096 bytes, even where the kernel's segment
// ends 760 bytes into it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "boot_image_format.h"
#include "elf.h"
#include "elf_loader.h"
#include "fuzz_support.h"
#include "kernel_check.h"
#include "kernel_options_fill.h"
#include "init_kip.h"
#include "region.h"
#include "startup.h"

namespace {

constexpr uint64_t ram_base = 0x40000000, ram_size = 0x4000000;   // 64 MiB
constexpr uint64_t ram_end = ram_base + ram_size;
constexpr uint64_t module_addr = 0x43000000;                     // where the file lies
constexpr uint64_t module_max = ram_end - module_addr;
constexpr uint64_t mbi_addr = 0x42ff0000;

const char kernel_cmdline[] =
  "rom/kernel -serial_esc -wait -esc -kmemsize=0x100 -tbuf_entries 64 -out_buf=-1 "
  "-kdx_cmd=abc -utest_opts=0123456789 -comport";

// "ATTR", the entry "reloc" = "1", the end byte.
const uint8_t reloc_attrs[] = {'A', 'T', 'T', 'R', 0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};

void poison_all_but_kernel(Module const &file)
{
  fuzz::poison(ram_base, ram_end);
  for (Region const &r : regions_list) {
    if (r.type() != Region::Kern || r.begin() >= ram_end || r.end() < ram_base)
      continue;
    uint64_t const b = r.begin() < ram_base ? ram_base : r.begin();
    uint64_t const e = r.end() >= ram_end ? ram_end : r.end() + 1;
    fuzz::unpoison(b, e);
  }
  fuzz::unpoison(file.start, file.end);
}

// Between the two passes the boot packs the modules into free RAM, after every binary's segments
// were reserved, so a file never lies under the segments it is loaded to.  The file moves here as
// the packing would move it; false when there is no room (the boot would end there).
bool pack_module(Module *m)
{
  for (unsigned i = regions_list.count(); i-- > 0;)
    if (regions_list.begin()[i].name() == module_region_name)
      regions_list.remove(i);
  uint64_t const size = m->end - m->start;
  uint64_t const rounded = size ? (size + 0xfff) & ~0xfffull : 0x1000;
  uint64_t const dest = boot_memory.find_free_ram(rounded, ram_base, ~0ull, 12, -1);
  if (!dest)
    return false;
  memmove(reinterpret_cast<void *>(dest), reinterpret_cast<const void *>(m->start), size);
  regions_list.add(Region(dest, dest + rounded - 1, module_region_name, Region::Root), true);
  m->end = dest + size;
  m->start = dest;
  return true;
}

// Whether every segment of the file at its linked place lies in this RAM, clear of the file's
// own storage: then only the file's own faults can stop its reservation.
bool linked_place_free(Module const &m)
{
  Elf_file const file(m);
  uint64_t const storage_end = (m.end + 0xfff) & ~0xfffull;
  return file.ok() && file.each_alloc([&](Segment const &s) {
    uint64_t const last = s.paddr + (s.mem_size - 1);
    bool const in_ram = s.paddr >= ram_base && last < ram_end;
    bool const on_storage = s.paddr < storage_end && m.start <= last;
    return in_ram && !on_storage ? 0 : 1;
  }) == 0;
}

void boot_kernel(const uint8_t *data, size_t size, bool moved, bool checks_pass)
{
  fuzz::unpoison(ram_base, ram_end);
  fuzz::fresh_region_lists();
  ram_list.add(Region(ram_base, ram_end - 1, ".ram", Region::Ram));
  if (moved)
    regions_list.add(Region(ram_base, ram_base + 0xfff, ".blocker", Region::Arch));

  memcpy(reinterpret_cast<void *>(module_addr), data, size);
  Module m{module_addr, module_addr + size, "rom/kernel", moved ? reloc_attrs + 4 : nullptr};
  // The module store's region for the file's storage: page-rounded module data.
  if (size)
    regions_list.add(Region(m.start, ((m.end + 0xfff) & ~0xfffull) - 1, module_region_name,
                            Region::Root), true);

  uint64_t offset = 0;
  fuzz::poison(ram_base, m.start);
  fuzz::poison(m.end, ram_end);
  bool const free_place = !moved && linked_place_free(m);
  if (!fuzz::run([&] { reserve_binary(m, Region::Kern, &offset, 0, kernel_min_align); })) {
    if (checks_pass && free_place)
      fuzz::check(false, "the kernel checks pass a kernel whose reservation the loader stops");
    return;
  }

  fuzz::unpoison(ram_base, ram_end);
  if (!pack_module(&m))
    return;
  if (!fuzz::run([&] { load_binary(m, "[KERNEL]", offset); }))
    return;

  poison_all_but_kernel(m);
  auto unpoison_page = [](wz_kernel_info_t *kip) {
    uint64_t const b = reinterpret_cast<uintptr_t>(kip);
    fuzz::unpoison(b, b + 4096 < ram_end ? b + 4096 : ram_end);
  };
  bool records_filled = false;
  bool const no_stop = fuzz::run([&] {
    wz_kernel_info_t *kip = find_kip(m, offset, 0);
    if (!kip)
      return;
    wz_kernel_info_t *kip1 = find_kip(m, offset, 1);
    unpoison_page(kip);
    if (kip1)
      unpoison_page(kip1);
    fuzz::platform.detect_kernel_type(kip);
    Kernel_options *options = find_kernel_options(m, offset, 0, kip);
    apply_kernel_cmdline(kernel_cmdline, options);
    fill_utest_placeholder(kernel_cmdline, kip);
    if (kip1 && kip1 != kip)
      copy_version_strings(kip, kip1);
    boot_info_t const bi{0x40000000, 0x40100000, 0x40200000};
    init_kip(kip, &bi, reinterpret_cast<wzutil_wzmod_info const *>(mbi_addr), ram_list,
             regions_list);
    records_filled = true;
  });
  if (checks_pass)
    fuzz::check(no_stop && records_filled, "the kernel checks pass a kernel whose records the loader refuses");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start_loader_target(ram_base, ram_size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > module_max)
    return 0;
  bool const checks_pass = bootimage::check_binary({Boot_image::Kind_kernel, "rom/kernel", data, size}, {}).empty();
  fuzz::on_loader_stack([&] {
    boot_kernel(data, size, false, checks_pass);
    boot_kernel(data, size, true, checks_pass);
  });
  fuzz::unpoison(ram_base, ram_end);
  return 0;
}
