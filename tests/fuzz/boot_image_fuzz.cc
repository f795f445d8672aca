// Fuzz target: the appended area of the boot image (attribute block, module header, records,
// strings, module contents) behind a valid image info block, through the module store as a
// boot uses it: init_modules_infos, find_module for every kind and a few nodes, module,
// reserve, the digest check of "-verify" and construct_mbi (which decodes compressed modules
// into their places), in RAM at fixed addresses.
//
// Input: the appended area as the image builder writes it.  The module header is taken where
// its magic first occurs (where the builder puts it, so seeds cut from built images keep their
// layout); without the magic it is 8 bytes in, which the loader refuses.
//
// While the store only reads the image, every byte of RAM outside the loader's image is
// poisoned, so a read behind the input is reported even where RAM is mapped.  One page of the
// image is left out of the RAM list and stays poisoned while the modules are packed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <initializer_list>

#include "boot_image_format.h"
#include "boot_modules.h"
#include "fuzz_support.h"
#include "mmu.h"
#include "region.h"

namespace {

using namespace Boot_image;

constexpr uint64_t ram_base = 0x50000000, ram_size = 0x2000000;   // 32 MiB
constexpr uint64_t ram_end = ram_base + ram_size;
constexpr uint64_t image_base = ram_base + 0x100000;  // the loader's first byte
constexpr uint64_t info_off = 0x43;                   // no alignment may be assumed
constexpr uint64_t appended_off = 0x1000;
constexpr uint64_t appended_max = 0x800000;           // 8 MiB of appended area at most
constexpr uint64_t mod_addr = ram_base + 0x1100000;   // room for 8 MiB of packed modules
constexpr uint64_t fdt_start = ram_base + 0x80000, fdt_size = 0x2000;
// A page inside the appended area that is no RAM (as device registers would be): module
// contents and metadata there must be refused, and it is never read.
constexpr uint64_t hole = image_base + appended_off + 0x4000, hole_end = hole + 0x1000;

struct Fdt_module : Internal_module
{
  Fdt_module() : Internal_module(".fdt") {}
  void fill_entry(Module_entry *e) override
  {
    e->mod_start = fdt_start;
    e->mod_end = fdt_start + fdt_size;
  }
};

void write_info_block(uint8_t *info, uint64_t header_pos)
{
  memset(info, 0, info_size);
  memcpy(info + info_magic_off, info_magic, sizeof(info_magic));
  write_le(info + info_processed_mark_off, 4, processed_mark_value);
  write_le(info + info_word40_off, 8, word40_value);
  write_le(info + info_link_base_off, 8, 0);  // linked at 0: moved by the run-time base
  write_le(info + info_loader_end_off, 8, appended_off);
  write_le(info + info_appended_start_off, 8, appended_off);
  write_le(info + info_module_header_offset_off, 8, appended_off + header_pos);
  write_le(info + info_word88_off, 8, appended_off);
}

uint64_t header_position(const uint8_t *data, size_t size)
{
  const void *p = memmem(data, size, header_magic, 32);
  return p ? uint64_t(static_cast<const uint8_t *>(p) - data) : 8;
}

bool inside(uint64_t begin, uint64_t end, uint64_t lo, uint64_t hi)
{
  return begin >= lo && begin <= end && end <= hi;
}

// Reads what the store hands out for every record, as the start-up sequence and the ELF loader
// do: the name, and the attribute entries through find_attr.
void read_records(Boot_modules_image_mode &store, uint64_t image_end)
{
  unsigned const n = store.num_modules();
  for (unsigned i = 0; i < n; ++i) {
    Module const m = store.module(i);
    if (m.end != m.start)
      fuzz::check(inside(m.start, m.end, image_base + appended_off, image_end),
                  "module contents outside the image");
    (void)strlen(m.name);
    const uint8_t *value;
    uint64_t len;
    if (find_attr(m.attrs, "reloc", 5, &value, &len) && len)
      (void)value[len - 1];
  }
}

void check_mbi(Boot_modules_image_mode &store, wzutil_wzmod_info const *mbi, unsigned internal)
{
  unsigned const n = store.num_modules();
  fuzz::check(mbi->mods_count == n + internal, "module info block entry count");
  fuzz::check(mbi->mods_addr == uint64_t(reinterpret_cast<uintptr_t>(mbi)) + 48,
              "module entries behind the header");
  auto const *entries = reinterpret_cast<Module_entry const *>(mbi->mods_addr);
  Region const *block = regions_list.find(Region::probe(mbi->mods_addr, mbi->mods_addr));
  fuzz::check(block, "module info block not reserved");
  bool has_kernel = false;
  const uint8_t *records = reinterpret_cast<const uint8_t *>(mod_header) + mod_header->records_offset;
  for (unsigned i = 0; i < n; ++i)
    has_kernel |= (read_le(records + sizeof(Mod_info) * i + offsetof(Mod_info, flags), 8) &
                   kind_mask) == Kind_kernel;
  if (has_kernel)
    fuzz::check(entries[0].flags == Kind_kernel, "kernel entry not first");
  for (unsigned i = 0; i < mbi->mods_count; ++i) {
    Module_entry const &e = entries[i];
    fuzz::check(e.cmdline % 8 == 0 && block->contains(Region::probe(e.cmdline, e.cmdline)),
                "command line outside the module info block");
    (void)strlen(reinterpret_cast<const char *>(e.cmdline));
    if (i < n)
      fuzz::check(inside(e.mod_start, e.mod_end, mod_addr, ram_end),
                  "packed module outside the module area");
  }
  fuzz::check_regions_sorted(regions_list, true);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start_loader_target(ram_base, ram_size);
  // As in the copy phase: compressed modules are decoded (not refused as under "-nommu").
  simd_block_copies = true;
  return 0;
}

namespace {

void run_image(const uint8_t *data, size_t size)
{
  if (size > appended_max)
    return;
  fuzz::unpoison(ram_base, ram_end);
  fuzz::fresh_region_lists();
  mod_header = nullptr;

  uint8_t *info = reinterpret_cast<uint8_t *>(image_base + info_off);
  write_info_block(info, header_position(data, size));
  uint8_t *appended = reinterpret_cast<uint8_t *>(image_base + appended_off);
  memcpy(appended, data, size);
  uint64_t const image_end = image_base + appended_off + size;

  // Reading the image: nothing outside the loader's image may be touched.
  fuzz::poison(ram_base, image_base);
  fuzz::poison(image_end, ram_end);

  Boot_modules_image_mode &store = fuzz::platform;
  bool const read = fuzz::run([&] {
    init_modules_infos(info, image_base, image_end, image_base + appended_off);
    (void)strlen(loader_cmdline());
    for (unsigned kind = 0; kind < 8; ++kind)
      for (unsigned node : {0u, 1u, 2u, 5u, ~0u}) {
        int const i = store.find_module(kind, node);
        fuzz::check(i >= -1 && i < int(store.num_modules()), "find_module index");
      }
    read_records(store, image_end);

    ram_list.add(Region(ram_base, hole - 1, ".ram", Region::Ram));
    ram_list.add(Region(hole_end, ram_end - 1, ".ram", Region::Ram));
    regions_list.add(Region(image_base, image_base + appended_off - 1, ".bootstrap",
                            Region::Boot));
    store.reserve();
    fuzz::check_regions_sorted(regions_list, true);
  });
  if (!read)
    return;
  // "-verify" (for inputs of odd size): the digests are read as strings and the contents where
  // the records say; a compressed module's decoded contents are checked when it is decoded.
  if (size & 1)
    fuzz::run([&] { store.verify_digests(); });

  // Packing writes to free RAM, which the loader owns; the page outside RAM stays untouched.
  fuzz::unpoison(ram_base, ram_end);
  fuzz::poison(hole, hole_end);
  Fdt_module fdt;
  Internal_module_list internal;
  internal.push_front(&fdt);
  fuzz::run([&] {
    wzutil_wzmod_info *mbi = store.construct_mbi(mod_addr, internal);
    check_mbi(store, mbi, internal.count);
  });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  fuzz::on_loader_stack([&] { run_image(data, size); });
  return 0;
}
