// The module store: the boot image appended behind the loader, its records and attributes, the
// module regions, the packing of the modules above the module address, and the module info block
// handed to the root task.
//
// The image is input the loader did not make, so nothing in it is followed before its place is
// known to lie inside the appended area: init_modules_infos checks the header, every record,
// string, attribute block and module once, and everything later reads only what passed.
#include "boot_modules.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "address_translation.h"
#include "boot_image_rules.h"
#include "copy_phase.h"
#include "lz4_frame.h"
#include "md5.h"
#include "panic.h"
#include "region.h"

Boot_image::Mod_header *mod_header;
bool image_loaded_by_firmware;

namespace {

using Boot_image::Mod_info;

constexpr uint64_t record_size = sizeof(Mod_info);
constexpr unsigned page_shift = 12;
constexpr uint64_t page_size = uint64_t(1) << page_shift;

// The module area as init_modules_infos checked it: its records, and where the metadata lies
// that the store reads again after the modules were packed (module_info_last).
Module_area module_area;

// The records read in place: init_modules_infos found every part inside the image.
Area_records records()
{
  return Area_records(Byte_view{0, 0, ~0ull}, module_area,
                      [](void *, const char *line) { printf("%s\n", line); }, nullptr);
}

// Module indexes in ascending order of their present start address.
uint16_t sorter[Boot_image::max_modules];
unsigned sorter_count;

uint64_t round_up(uint64_t v, uint64_t align) { return (v + align - 1) & ~(align - 1); }

template <typename T>
T *ptr(uint64_t addr) { return reinterpret_cast<T *>(addr); }

uint64_t addr_of(const void *p) { return reinterpret_cast<uint64_t>(p); }

// ---- Records.  A record's place follows from records_offset, which need not be a multiple of
// 8, so its fields are read and written byte by byte.

// Offsets wrap modulo 2^64 (a record may lie in front of the header), so addresses are formed
// as integers: wrapping pointer arithmetic is undefined.
uint8_t *record(unsigned index)
{
  return ptr<uint8_t>(addr_of(mod_header) + mod_header->records_offset + record_size * index);
}

uint64_t field(const uint8_t *rec, unsigned offset, unsigned width)
{
  return Boot_image::read_le(rec + offset, width);
}

unsigned kind_of(const uint8_t *rec)
{
  return unsigned(field(rec, offsetof(Mod_info, flags), 8) & Boot_image::kind_mask);
}
uint64_t start_of(const uint8_t *rec)
{
  return addr_of(rec) + field(rec, offsetof(Mod_info, start_offset), 8);
}
uint32_t size_of(const uint8_t *rec) { return uint32_t(field(rec, offsetof(Mod_info, size), 4)); }
uint32_t ram_size_of(const uint8_t *rec)
{
  return uint32_t(field(rec, offsetof(Mod_info, size_uncompressed), 4));
}
// Read where the module lies now; once decoded, its record says plain (both sizes alike).
Boot_image::Storage storage_of(const uint8_t *rec)
{
  return Boot_image::module_storage(size_of(rec), ram_size_of(rec), ptr<const uint8_t>(to_virt(start_of(rec))));
}
// A string's address; offsets wrap modulo 2^64 like start_offset.
const char *string_of(const uint8_t *rec, unsigned offset_field)
{
  return ptr<const char>(addr_of(rec) + field(rec, offset_field, 8));
}
const char *name_of(const uint8_t *rec) { return string_of(rec, offsetof(Mod_info, name_offset)); }
const char *cmdline_of(const uint8_t *rec)
{
  return string_of(rec, offsetof(Mod_info, cmdline_offset));
}

// The first attribute entry of the record's own block, or null when it has none.
const uint8_t *attrs_of(const uint8_t *rec)
{
  const uint8_t *p = ptr<const uint8_t>(addr_of(rec) + field(rec, offsetof(Mod_info, attrs_offset), 8));
  return memcmp(p, Boot_image::attr_magic, sizeof(Boot_image::attr_magic)) == 0
             ? p + sizeof(Boot_image::attr_magic) : nullptr;
}

// ---- The sorter.

// Inserts module index by its start address, behind those that start at or below it.  The
// search runs from the back: the builder writes the records in address order, so each insert
// is one comparison and the whole sort linear in the number of modules.
void sorter_insert(unsigned index)
{
  if (sorter_count >= Boot_image::max_modules)
    panic("too much modules for module sorter");
  uint64_t const start = start_of(record(index));
  unsigned pos = sorter_count;
  while (pos > 0 && start_of(record(sorter[pos - 1])) > start) {
    sorter[pos] = sorter[pos - 1];
    --pos;
  }
  sorter[pos] = uint16_t(index);
  ++sorter_count;
}

// Set by verify_digests ("-verify"): a compressed module's decoded contents are checked too.
bool verify_decoded;

// Compares the MD5 digest of [bytes, bytes + size) with the one the record names at
// digest_field; stops the boot naming the module when they differ or the record holds none.
void check_digest(unsigned index, const void *bytes, uint64_t size, unsigned digest_field, const char *what)
{
  static const char digits[] = "0123456789abcdef";
  const uint8_t *rec = record(index);
  const char *recorded = string_of(rec, digest_field);
  // Every digit is looked at, the same way whatever its value, so that the check and the
  // comparison below take the same time for every digest of a module's size.
  bool well_formed = strlen(recorded) == Boot_image::md5_hex_len;
  unsigned bad = 0;
  for (unsigned k = 0; well_formed && k < Boot_image::md5_hex_len; ++k) {
    unsigned const c = static_cast<unsigned char>(recorded[k]);
    bad |= unsigned(c - '0' >= 10) & unsigned(c - 'a' >= 6);
  }
  if (!well_formed || bad)
    panic("Module %u '%s': its record holds no MD5 digest of 32 lower-case hexadecimal digits",
          index, name_of(rec));

  uint8_t digest[md5_digest_size];
  md5(bytes, size, digest);
  char computed[Boot_image::md5_hex_len + 1];
  for (unsigned k = 0; k < md5_digest_size; ++k) {
    computed[2 * k] = digits[digest[k] >> 4];
    computed[2 * k + 1] = digits[digest[k] & 15];
  }
  computed[Boot_image::md5_hex_len] = 0;
  unsigned differ = 0;
  for (unsigned k = 0; k < Boot_image::md5_hex_len; ++k)
    differ |= unsigned(static_cast<unsigned char>(computed[k] ^ recorded[k]));
  if (differ)
    panic("Module %u '%s' is damaged: its %s have the MD5 digest %s, its record says %s",
          index, name_of(rec), what, computed, recorded);
}

void refuse_empty_module(unsigned index)
{
  const uint8_t *rec = record(index);
  if (size_of(rec) == 0)
    panic(empty_module_format, (unsigned short)index, name_of(rec));
}

// Copies s with its NUL to the block at cursor (a physical address) and returns the copy's
// address; the cursor moves on to the next 8-byte boundary.
uint64_t copy_string(uint64_t *cursor, const char *s)
{
  uint64_t const at = *cursor;
  size_t const n = strlen(s) + 1;
  memcpy(ptr<void>(to_virt(at)), s, n);
  *cursor += round_up(n, 8);
  return at;
}

// ---- The module info block.

// Bytes the block needs: the header, an entry per module (the image's and the internal ones),
// and each entry's command line with its NUL, 8-byte aligned.
uint64_t mbi_size(unsigned num_mods, Internal_module_list const &internal)
{
  unsigned const mod_count = num_mods + internal.count;
  uint64_t size = sizeof(wzutil_wzmod_info) + sizeof(Module_entry) * uint64_t(mod_count);
  for (unsigned i = 0; i < num_mods; ++i)
    size += round_up(strlen(cmdline_of(record(i))) + 1, 8);
  for (Internal_module const *m = internal.head; m; m = m->next)
    size += round_up(strlen(m->name) + 1, 8);
  return size;
}

// Fills the entries of the image's modules at their packed places, the command lines behind
// all entries from cursor on.  The kernel first: the start-up sequence takes entry 0 for the
// kernel's, whatever the record order.  Then the root pagers and root tasks, then all other
// modules, each in record order.
void fill_module_entries(Module_entry *entries, unsigned num_mods, uint64_t *cursor)
{
  unsigned count = 0;
  for (unsigned pass = 0; pass < 3; ++pass)
    for (unsigned i = 0; i < num_mods; ++i) {
      const uint8_t *rec = record(i);
      unsigned const kind = kind_of(rec);
      unsigned const group = kind == Boot_image::Kind_kernel ? 0
                             : kind == Boot_image::Kind_tessel || kind == Boot_image::Kind_roottask ? 1
                             : 2;
      if (group != pass)
        continue;
      Module_entry &e = entries[count++];
      e.cmdline = copy_string(cursor, cmdline_of(rec));
      e.mod_start = start_of(rec);
      e.mod_end = e.mod_start + size_of(rec);
      e.flags = kind;
    }
}

// The internal modules' entries behind the image's (mbi->mods_count of them so far): the
// platform fills each; its kind is 0.
void fill_internal_entries(wzutil_wzmod_info *mbi, Module_entry *entries,
                           Internal_module_list const &internal, uint64_t *cursor)
{
  for (Internal_module *m = internal.head; m; m = m->next) {
    Module_entry *e = &entries[mbi->mods_count++];
    e->cmdline = copy_string(cursor, m->name);
    m->fill_entry(e);
    e->flags = 0;
  }
}

} // namespace

// ---------------------------------------------------------------------------- image start --

void init_modules_infos(uint8_t *image_info, uint64_t runtime_base, uint64_t image_end,
                        uint64_t own_end)
{
  using namespace Boot_image;
  volatile uint8_t *info = image_info;

  uint64_t const delta = runtime_base - read_le(info + info_link_base_off, 8);
  write_le(info + info_link_base_off, 8, runtime_base);

  uint64_t const loader_end = read_le(info + info_loader_end_off, 8) + delta;
  uint64_t const appended_start = read_le(info + info_appended_start_off, 8) + delta;
  uint64_t extra = read_le(info + info_extra_address_off, 8);
  if (extra)
    extra += delta;
  write_le(info + info_loader_end_off, 8, loader_end);
  write_le(info + info_appended_start_off, 8, appended_start);
  write_le(info + info_extra_address_off, 8, extra);

  Image_start const start{uint32_t(read_le(info + info_processed_mark_off, 4)), loader_end,
                          appended_start, read_le(info + info_module_header_offset_off, 8), own_end,
                          0, image_end};
  Image_start checked = start;
  checked.header = to_phys(runtime_base + start.header_offset);
  Module_area area;
  char why[160];
  if (!check_image_start(checked, 0, &area, why, sizeof why))
    panic("%s", why);
  mod_header = ptr<Mod_header>(area.header);
  module_area = area;
  verify_decoded = false;  // until "-verify" asks for the digests
}

const char *loader_cmdline()
{
  return mod_header ? ptr<const char>(addr_of(mod_header) + mod_header->cmdline_offset) : "";
}

bool find_attr(const uint8_t *attrs, const char *key, unsigned key_len, const uint8_t **value,
               uint64_t *value_len)
{
  // Read only after init_modules_infos found the whole block inside the image.
  Byte_view const anywhere{0, 0, ~0ull};
  Attr_entry e;
  if (!attrs || !find_attr_entry(anywhere, addr_of(attrs), key, key_len, &e))
    return false;
  *value = ptr<const uint8_t>(e.value);
  *value_len = e.value_len;
  return true;
}

// --------------------------------------------------------------------------- module store --

Module Boot_modules_image_mode::module(unsigned index, bool) const
{
  const uint8_t *rec = record(index);
  uint64_t const start = start_of(rec);
  return Module{start, start + size_of(rec), name_of(rec), attrs_of(rec)};
}

unsigned Boot_modules_image_mode::num_modules() const { return mod_header->num_mods; }

const char *Boot_modules_image_mode::cmdline(unsigned index) const { return cmdline_of(record(index)); }

int Boot_modules_image_mode::find_module(unsigned kind, unsigned node) const
{
  return first_module(records(), kind, node);
}

void Boot_modules_image_mode::warn_unloaded(int kernel, unsigned first_node, unsigned nodes, const int *tessels,
                                            const int *roottasks) const
{
  unloaded_binary_warnings(records(), kernel, first_node, nodes, tessels, roottasks,
                           [](void *, const char *line) { printf("  WARNING: %s\n", line); }, nullptr);
}

void Boot_modules_image_mode::reserve()
{
  // In the builder's layout: from the header to 4 bytes before the strings' end.  Metadata that
  // an image places elsewhere is covered too, since it is read again after the modules moved.
  Region const modinfo(module_area.metadata_lo, module_info_last(module_area), ".modinfo", Region::Boot);
  if (!image_loaded_by_firmware && !ram_list.contains(modinfo))
    panic("Boot image: module header, records and strings [%lx-%lx) lie outside RAM (RAM "
          "options that leave out the boot image?)", modinfo.begin(), modinfo.end() + 1);
  regions_list.add(modinfo);
  for (unsigned i = 0; i < num_modules(); ++i) {
    refuse_empty_module(i);
    const uint8_t *rec = record(i);
    Region const contents = Region::start_size(start_of(rec), size_of(rec), module_region_name,
                                               Region::Boot, int16_t(i & 0xff));
    if (!image_loaded_by_firmware && !ram_list.contains(contents))
      panic("Boot image: module %u '%s' [%lx-%lx) lies outside RAM (a damaged record, or RAM "
            "options that leave out the boot image)", i, name_of(rec), contents.begin(),
            contents.end() + 1);
    regions_list.add(contents);
  }
}

unsigned Boot_modules_image_mode::kind(unsigned index) const { return kind_of(record(index)); }

bool Boot_modules_image_mode::belongs_to(unsigned index, unsigned node) const
{
  return records().names_node(index, node, true);
}

void Boot_modules_image_mode::verify_digests() const
{
  printf("  Verifying %u modules\n", num_modules());
  verify_decoded = true;
  for (unsigned i = 0; i < num_modules(); ++i) {
    const uint8_t *rec = record(i);
    // A compressed module's stored bytes here, its decoded contents when it is decoded.
    bool const compressed = storage_of(rec) == Boot_image::Stored_lz4;
    check_digest(i, ptr<const void>(to_virt(start_of(rec))), size_of(rec),
                 compressed ? offsetof(Mod_info, md5_compressed_offset) : offsetof(Mod_info, md5_offset),
                 compressed ? "stored bytes" : "contents");
  }
}

namespace {

// A region that marks the place a compressed module's stored bytes were moved out of the way to,
// until it is decoded.
const char staging_region_name[] = ".staging";

// Where each compressed module's stored bytes are read from when it is decoded: 0 where it lies,
// else the staging place they were moved to first (its place in RAM overlaps its own target).
uint64_t staged_at[Boot_image::max_modules];

void print_move(unsigned index, uint64_t dest)
{
  const uint8_t *rec = record(index);
  uint64_t const src = start_of(rec), size = size_of(rec);
  printf("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", int(index), src,
         src + size - 1, dest, dest + size - 1, long(size));
}

// A compressed module: decoded from its stored bytes (or their staging copy) into dest, which
// they do not overlap.  Under "-verify" its contents are checked against the record's digest.
// Its record says plain from then on: both sizes are the RAM size.
void decode_module(unsigned index, uint64_t dest)
{
  uint8_t *rec = record(index);
  uint64_t src = start_of(rec);
  uint64_t const size = size_of(rec), ram_size = ram_size_of(rec);
  if (uint64_t const staged = staged_at[index]) {
    printf("  staging module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", int(index), src, src + size - 1,
           staged, staged + size - 1, long(size));
    memmove(ptr<void>(to_virt(staged)), ptr<const void>(to_virt(src)), size);
    src = staged;
  }
  printf("  decoding module %02d { %lx-%lx } -> { %lx-%lx } [%ld -> %ld]\n", int(index), src,
         src + size - 1, dest, dest + ram_size - 1, long(size), long(ram_size));
  char why[160];
  if (!lz4_frame_decode(ptr<const uint8_t>(to_virt(src)), size, ptr<uint8_t>(to_virt(dest)), ram_size, why,
                        sizeof why))
    panic(compressed_module_format, index, name_of(rec), why);
  if (verify_decoded)
    check_digest(index, ptr<const void>(to_virt(dest)), ram_size, offsetof(Mod_info, md5_offset), "decoded contents");
  Boot_image::write_le(rec + offsetof(Mod_info, size), 4, ram_size);
}

// Copies (or decodes) module index to dest (a page boundary) and clears the rest of its last
// page; its record points there from then on.
void copy_module(unsigned index, uint64_t dest)
{
  uint8_t *rec = record(index);
  uint64_t const src = start_of(rec);
  if (storage_of(rec) == Boot_image::Stored_lz4)
    decode_module(index, dest);
  else if (src != dest) {
    print_move(index, dest);
    memmove(ptr<void>(to_virt(dest)), ptr<const void>(to_virt(src)), size_of(rec));
  }
  if (src != dest) {
    uint64_t const end = dest + size_of(rec);
    memset(ptr<uint8_t>(to_virt(end)), 0, round_up(end, page_size) - end);
  }
  Boot_image::write_le(rec + offsetof(Mod_info, start_offset), 8, dest - addr_of(rec));
}

Region packed_region(uint64_t dest, uint64_t size)
{
  return Region::start_size(dest, size, module_region_name, Region::Root);
}

bool overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
  return a < b + b_size && b < a + a_size;
}

// The stored bytes of a compressed module whose target overlaps them are moved out of the way
// first, to a staging place in free RAM that overlaps no target and no module's present place
// (the module regions are gone from the list by now, so those are stepped over here).  The
// places are reserved as ".staging" until every module is in its place.
void find_staging(unsigned n, uint64_t const *target)
{
  for (unsigned j = 0; j < n; ++j) {
    unsigned const index = sorter[j];
    const uint8_t *rec = record(index);
    staged_at[index] = 0;
    if (storage_of(rec) != Boot_image::Stored_lz4 ||
        !overlap(start_of(rec), size_of(rec), target[j], round_up(ram_size_of(rec), page_size)))
      continue;
    uint64_t const size = round_up(size_of(rec), page_size);
    uint64_t at = 0, place = 0;
    // Each round steps over at least one present place: at most n + 1 rounds.
    for (unsigned round = 0; round <= n; ++round) {
      place = boot_memory.find_free_ram(size, at, ~0ull, page_shift, Boot_memory::any_node);
      unsigned k = 0;
      while (place && k < n && !overlap(place, size, start_of(record(k)), size_of(record(k))))
        ++k;
      if (!place || k == n)
        break;
      at = round_up(start_of(record(k)) + size_of(record(k)), page_size);
      place = 0;
    }
    if (!place) {
      char why[120];
      snprintf(why, sizeof why, "no free RAM of %lu bytes to move its stored bytes out of the way of its target",
               (unsigned long)size);
      panic(compressed_module_format, index, name_of(rec), why);
    }
    boot_memory.claim(place, place + size - 1, "a compressed module's stored bytes");
    regions_list.add(Region::start_size(place, size, staging_region_name, Region::Boot));
    staged_at[index] = place;
  }
}

} // namespace

void Boot_modules_image_mode::move_module(unsigned index, uint64_t dest)
{
  uint8_t *rec = record(index);
  if (start_of(rec) != dest) {
    if (!ram_list.contains(Region::probe(dest, dest))) {
      print_move(index, dest);
      panic("Panic: Would move outside of RAM");
    }
    if (Region *taken = regions_list.find(Region::probe(dest, dest))) {
      print_move(index, dest);
      printf("ERROR: module target [%p-%p) overlaps\n", ptr<void>(dest),
             ptr<void>(dest + ram_size_of(rec) - 1));
      taken->print();
      regions_list.dump();
      panic("cannot move module");
    }
  }
  if (storage_of(rec) == Boot_image::Stored_lz4 &&
      overlap(start_of(rec), size_of(rec), dest, round_up(ram_size_of(rec), page_size)))
    panic(compressed_module_format, index, name_of(rec), "its target overlaps its stored bytes");
  staged_at[index] = 0;
  copy_module(index, dest);
  regions_list.add(packed_region(dest, size_of(rec)));
}

// Without the copy phase ("-nommu", or no map) every access is a device access, where liblz4's
// unaligned word accesses fault, and FP/SIMD may be trapped.
void Boot_modules_image_mode::refuse_undecodable() const
{
  unsigned const n = num_modules();
  char why[160];
  for (unsigned i = 0; i < n; ++i) {
    const uint8_t *rec = record(i);
    if (storage_of(rec) == Boot_image::Stored_plain)
      continue;
    if (!compressed_module_readable(size_of(rec), ram_size_of(rec), ptr<const uint8_t>(to_virt(start_of(rec))), why,
                                    sizeof why))
      panic(compressed_module_format, i, name_of(rec), why);
    if (!copy_phase_decodes())
      panic(compressed_module_format, i, name_of(rec), compressed_needs_copy_phase);
  }
}

bool Boot_modules_image_mode::compressed(unsigned index) const
{
  return storage_of(record(index)) != Boot_image::Stored_plain;
}

void Boot_modules_image_mode::move_modules(uint64_t mod_addr)
{
  unsigned const n = num_modules();

  refuse_undecodable();
  regions_list.remove_named(module_region_name);

  // Each module takes its RAM size there: a compressed one is decoded into its place.
  uint64_t total = 0;
  for (unsigned i = 0; i < n; ++i)
    total += round_up(ram_size_of(record(i)), page_size);

  uint64_t const dest =
      boot_memory.find_free_ram(total, mod_addr, ~0ull, page_shift, Boot_memory::any_node);
  if (!dest) {
    printf("fatal: could not find free RAM region for modules\n"
           "       need %lx bytes above %lx\n", total, mod_addr);
    ram_list.dump();
    regions_list.dump();
    boot_exit(5);
  }
  // Where they go, which is mod_addr only when that is free RAM (under UEFI the RAM may begin
  // far above it).
  printf("  Moving up to %d modules to %lx (the first free RAM behind %lx)\n", int(n), dest, mod_addr);
  boot_memory.claim(dest, dest + total - 1, "the modules");
  bool any_compressed = false;
  for (unsigned i = 0; i < n; ++i)
    any_compressed = any_compressed || storage_of(record(i)) == Boot_image::Stored_lz4;
  // While staging places are looked for, the targets are taken.
  if (any_compressed)
    regions_list.add(Region::start_size(dest, total, staging_region_name, Region::Boot));

  sorter_count = 0;
  for (unsigned i = 0; i < n; ++i)
    sorter_insert(i);

  // The targets follow one another from dest on, in the order of the present places.
  uint64_t target[Boot_image::max_modules];
  uint64_t at = dest;
  for (unsigned j = 0; j < n; ++j) {
    target[j] = at;
    at += round_up(ram_size_of(record(sorter[j])), page_size);
  }
  if (any_compressed)
    find_staging(n, target);

  // Modules that move up (or stay) go first, highest first; then those that move down, lowest
  // first.  So no copy, decode or tail zeroing reaches a module that has not moved yet: a
  // module's target ends where the next one's begins, and one that moves down has its present
  // place above its target.  With module contents on page boundaries the modules that move up
  // are the leading ones; contents off page boundaries can put one that moves up behind one
  // that moves down, and moving in plain sorter order would then zero or overwrite it before it
  // moved.  Only a compressed module's own stored bytes can lie under its target: those were
  // given a staging place above.  The whole area was found free in RAM, so no target needs a
  // check of its own.
  bool moves_up[Boot_image::max_modules];
  for (unsigned j = 0; j < n; ++j)
    moves_up[j] = start_of(record(sorter[j])) <= target[j];
  for (unsigned j = n; j-- > 0;)
    if (moves_up[j])
      copy_module(sorter[j], target[j]);
  for (unsigned j = 0; j < n; ++j)
    if (!moves_up[j])
      copy_module(sorter[j], target[j]);
  regions_list.remove_named(staging_region_name);

  // The packed modules' regions, in address order: one insertion into the list for all.
  regions_list.add_sorted_run(n, [&target](unsigned j) {
    return packed_region(target[j], size_of(record(sorter[j])));
  });
}

wzutil_wzmod_info *Boot_modules_image_mode::construct_mbi(uint64_t mod_addr,
                                                          Internal_module_list const &internal)
{
  unsigned const num_mods = num_modules();
  unsigned const mod_count = num_mods + internal.count;
  WZ_ASSERT(mod_count >= 1, "boot_modules");

  uint64_t const block_size = round_up(mbi_size(num_mods, internal), page_size);
  uint64_t const addr =
      boot_memory.find_free_ram(block_size, 0, ~0ull, page_shift, Boot_memory::any_node);
  if (!addr)
    panic("fatal: could not allocate MBI memory: %lu bytes\n", block_size);
  boot_memory.claim(addr, addr + block_size - 1, "the module info block");
  regions_list.add(Region::start_size(addr, block_size, ".mbi_rt", Region::Root,
                                      Region::root_task_sub_type));

  auto *mbi = ptr<wzutil_wzmod_info>(to_virt(addr));
  memset(mbi, 0, block_size);
  mbi->mods_addr = addr + sizeof(wzutil_wzmod_info);
  mbi->mods_count = num_mods;
  auto *entries = ptr<Module_entry>(to_virt(mbi->mods_addr));

  for (unsigned i = 0; i < num_mods; ++i)
    refuse_empty_module(i);

  // The block is reserved already, so the packed modules never cover it.
  move_modules(mod_addr);
  for (Region &r : regions_list)
    if (r.name() == module_region_name)
      r.sub_type(Region::root_task_sub_type);
  regions_list.optimize();

  uint64_t cursor = mbi->mods_addr + sizeof(Module_entry) * uint64_t(mod_count);
  fill_module_entries(entries, num_mods, &cursor);
  fill_internal_entries(mbi, entries, internal, &cursor);
  return mbi;
}
