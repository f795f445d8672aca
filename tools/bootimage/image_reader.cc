// Reading a built image for inspect, verify and extract.  The image is untrusted: every offset
// and size is checked against the file before it is used, and nothing is allocated from a size
// the image states without first checking that the bytes it describes are in the file.
#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "boot_image_rules.h"
#include "bytes.h"

namespace bootimage {

using namespace Boot_image;

// The mask keeps the index within the eight names, so a record's whole flags word can be passed.
const char *kind_name(uint64_t kind)
{
  static const char *const names[] = {"module", "kernel", "tessel", "roottask", "kind4", "kind5", "kind6", "kind7"};
  return names[kind & kind_mask];
}

namespace {

// The NUL-terminated string at off; false when no NUL follows inside the file.
bool get_string(const std::vector<uint8_t> &f, uint64_t off, std::string &s)
{
  // Needed before the subtraction below, which would wrap for an offset past the end. On failure s
  // keeps what it held.
  if (off >= f.size())
    return false;
  const uint8_t *b = f.data() + off;
  const void *nul = memchr(b, 0, f.size() - off);
  if (!nul)
    return false;
  s.assign(reinterpret_cast<const char *>(b), static_cast<const uint8_t *>(nul) - b);
  return true;
}

// Decodes the entries of an attribute block whose magic is at off, walked by the loader's own
// rule (next_attr) with the file as its bounds.  Stricter than the loader: a header byte with
// bits 4-6 set, which the loader ignores but no writer of the format writes.  Returns false
// (with a fault) when an entry or the terminating byte lies outside the file.  end receives the
// offset one past the terminating byte.
bool get_attributes(const std::vector<uint8_t> &f, uint64_t off, std::vector<Attribute> &attrs, uint64_t &end,
                    std::string &fault)
{
  Byte_view const v{uint64_t(f.data()), 0, f.size()};
  // Skips the four magic bytes; callers check them first with has_attr_magic.
  uint64_t p = off + 4;
  for (;;) {
    // next_attr advances p, so the entry's start is kept for the messages.
    uint64_t const at = p;
    // Bits 0-1 and 2-3 of the header byte are the width codes of key and value, which leaves 4-6
    // (mask 0x70) unused. A byte without the entry bit is left to next_attr.
    if (at < f.size() && (f[at] & attr_entry_bit) && (f[at] & 0x70)) {
      fault = "entry at " + hex(at) + " has header byte " + hex(f[at]) + " with bits 4-6 set";
      return false;
    }
    Attr_entry e;
    switch (next_attr(v, &p, &e)) {
    case attr_read:
      // Copied by length, so a NUL inside a key or value survives. Entries decoded before a fault
      // stay in attrs.
      attrs.push_back({std::string(reinterpret_cast<const char *>(v.at(e.key)), e.key_len),
                       std::string(reinterpret_cast<const char *>(v.at(e.value)), e.value_len)});
      break;
    case attr_ended:
      end = p;
      return true;
    case attr_outside:
      fault = at >= f.size() ? "runs past the end of the file" : "entry at " + hex(at) + " runs past the end of the file";
      return false;
    }
  }
}

bool has_attr_magic(const std::vector<uint8_t> &f, uint64_t off)
{
  // The bounds test comes first: memcmp would otherwise read past the end for an offset in the
  // file's last three bytes.
  return in_bounds(f.size(), off, 4) && memcmp(&f[off], attr_magic, 4) == 0;
}

} // namespace

// Takes the first match in the whole file, where the writer's find_info_block searches one section
// of the stub and refuses a second match. On success the whole block lies in the file, so its
// fields can be read without further checks; on failure at is unchanged.
bool find_image_info(const std::vector<uint8_t> &f, uint64_t &at)
{
  const uint8_t *m = reinterpret_cast<const uint8_t *>(info_magic);
  auto const found = std::search(f.begin(), f.end(), m, m + sizeof info_magic);
  if (found == f.end() || !in_bounds(f.size(), uint64_t(found - f.begin()), info_size))
    return false;
  at = uint64_t(found - f.begin());
  return true;
}

// Returns false only where reading cannot go on: no usable info block, module header or record
// table. Other faults are collected and reading continues, so a caller must look at faults even
// after true.
bool read_image(const std::vector<uint8_t> &f, Image_view &v, std::vector<std::string> &faults)
{
  v = Image_view{};
  uint64_t appended;
  // The order matters: find_image_info sets the offset that get_le then reads from. appended_start
  // must lie behind the info block; one equal to the file size passes here and is reported below,
  // as no magic fits there.
  if (!find_image_info(f, v.info_offset) || !get_le(f, v.info_offset + info_appended_start_off, 8, appended) ||
      appended < v.info_offset + info_size || appended > f.size()) {
    faults.push_back("no filled-in image info block (magic \"" + std::string(info_magic) +
                     "\" followed by an appended_start inside the file)");
    return false;
  }
  v.has_info = true;
  const uint8_t *i = &f[v.info_offset];
  v.processed_mark = uint32_t(read_le(i + info_processed_mark_off, 4));
  v.word40 = read_le(i + info_word40_off, 8);
  v.link_base = read_le(i + info_link_base_off, 8);
  v.loader_end = read_le(i + info_loader_end_off, 8);
  v.appended_start = read_le(i + info_appended_start_off, 8);
  v.extra_address = read_le(i + info_extra_address_off, 8);
  v.module_header_offset = read_le(i + info_module_header_offset_off, 8);
  v.word88 = read_le(i + info_word88_off, 8);
  if (v.processed_mark == 0)
    faults.push_back("image info block at " + hex(v.info_offset) +
                     ": processed_mark is 0 (the loader stops: post-processing did not run)");

  // Shared by all attribute blocks; get_attributes sets it whenever it returns false, so no older
  // text is reported.
  std::string why;
  if (!has_attr_magic(f, v.appended_start))
    faults.push_back("image-wide attribute block at " + hex(v.appended_start) + " does not start with \"ATTR\"");
  else if (!get_attributes(f, v.appended_start, v.image_attrs, v.image_attrs_end, why))
    faults.push_back("image-wide attribute block at " + hex(v.appended_start) + ": " + why);

  // The header is found through its own offset, not through the end of the attributes, so a
  // damaged attribute block does not hide the modules.
  v.header_offset = v.module_header_offset;
  if (v.header_offset == 0 || !in_bounds(f.size(), v.header_offset, sizeof(Mod_header))) {
    faults.push_back("module header offset " + hex(v.header_offset) + " does not leave room for the 56-byte header");
    return false;
  }
  const uint8_t *h = &f[v.header_offset];
  v.num_mods = uint32_t(read_le(h + __builtin_offsetof(Mod_header, num_mods), 4));
  v.cmdline_offset = read_le(h + __builtin_offsetof(Mod_header, cmdline_offset), 8);
  v.records_offset = read_le(h + __builtin_offsetof(Mod_header, records_offset), 8);
  // Offsets in the header count from the header's start: a header at 0x5000 with cmdline_offset
  // 0x200 puts the string at 0x5200.
  if (!get_string(f, v.header_offset + v.cmdline_offset, v.loader_cmdline))
    faults.push_back("module header: the loader's command line at offset " + hex(v.cmdline_offset) +
                     " is not a string inside the file");
  uint64_t records = v.header_offset + v.records_offset;
  // Limiting records_offset to the file size first keeps the sum above from wrapping, as
  // header_offset is already known to be inside the file. The product is taken in 64 bits, so a
  // 32-bit count cannot overflow it. Once this passes, each record in the loop below can be read
  // without its own check.
  if (v.records_offset > f.size() || !in_bounds(f.size(), records, uint64_t(v.num_mods) * sizeof(Mod_info))) {
    faults.push_back("module header: " + std::to_string(v.num_mods) + " records at offset " + hex(v.records_offset) +
                     " do not fit in the file");
    return false;
  }

  for (uint32_t n = 0; n < v.num_mods; ++n) {
    Record_view r{};
    r.index = n;
    r.offset = records + uint64_t(n) * sizeof(Mod_info);
    const uint8_t *p = &f[r.offset];
    auto fault = [&](const std::string &s) { faults.push_back("record " + std::to_string(n) + ": " + s); };
    r.flags = read_le(p + __builtin_offsetof(Mod_info, flags), 8);
    // Offsets in a record count from that record, not from the header or the file; the writer
    // stores contents_at - r.
    r.start = r.offset + read_le(p + __builtin_offsetof(Mod_info, start_offset), 8);
    r.size = uint32_t(read_le(p + __builtin_offsetof(Mod_info, size), 4));
    r.size_uncompressed = uint32_t(read_le(p + __builtin_offsetof(Mod_info, size_uncompressed), 4));
    struct { size_t field; std::string *to; const char *what; } strs[] = {
      {__builtin_offsetof(Mod_info, name_offset), &r.name, "name"},
      {__builtin_offsetof(Mod_info, cmdline_offset), &r.cmdline, "command line"},
      {__builtin_offsetof(Mod_info, md5_compressed_offset), &r.md5_compressed, "compressed digest"},
      {__builtin_offsetof(Mod_info, md5_offset), &r.md5, "digest"},
    };
    // A string that cannot be read leaves its field empty and adds a fault; the other strings are
    // still tried.
    for (auto &s : strs) {
      uint64_t rel = read_le(p + s.field, 8);
      if (!get_string(f, r.offset + rel, *s.to))
        fault(std::string("the ") + s.what + " at offset " + hex(rel) + " is not a string inside the file");
    }
    r.contents_in_file = in_bounds(f.size(), r.start, r.size);
    // module_storage gets a pointer to the contents, so it is called only when all of them are in
    // the file. Otherwise the sizes alone decide: equal means plain, different means unknown.
    r.storage = r.contents_in_file ? module_storage(r.size, r.size_uncompressed, &f[r.start])
                : r.size == r.size_uncompressed ? Stored_plain : Stored_unknown;
    if (!r.contents_in_file)
      fault("contents [" + hex(r.start) + ", +" + hex(r.size) + ") lie outside the file (" + hex(f.size()) + " bytes)");
    r.attrs_offset = read_le(p + __builtin_offsetof(Mod_info, attrs_offset), 8);
    // The writer stores 0 for a module without attributes. A nonzero offset that does not lead to
    // the magic leaves has_attrs unset and adds no fault here.
    if (r.attrs_offset && has_attr_magic(f, r.offset + r.attrs_offset)) {
      r.has_attrs = true;
      if (!get_attributes(f, r.offset + r.attrs_offset, r.attrs, r.attrs_end, why))
        fault("attribute block at " + hex(r.offset + r.attrs_offset) + ": " + why);
    }
    // Records with faults are kept too, so records[n] is record n and the count matches num_mods.
    v.records.push_back(std::move(r));
  }
  return true;
}

} // namespace bootimage
