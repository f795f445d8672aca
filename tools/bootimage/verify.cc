// The whole-image check behind "bootimage verify": what the reader checks, plus everything
// the builder guarantees (alignment, sizes, digests, padding, limits, PE headers), so that a
// damaged or hand-edited image is caught before it reaches a board.
#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "bytes.h"
#include "kernel_check.h"
#include "loader_part.h"
#include "signature.h"

namespace bootimage {

using namespace Boot_image;

namespace {

// Upper-case digits fail too. check_record also uses this as a gate before comparing digests, so a
// malformed digest text is reported once for its form and not a second time as a mismatch.
bool is_md5_text(const std::string &s)
{
  return s.size() == md5_hex_len &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// end: the file's length without its certificate table, which lies behind the last section.
void check_pe(const std::vector<uint8_t> &f, uint64_t end, std::vector<std::string> &faults,
              std::vector<std::string> *warnings)
{
  // Headers that do not parse end the PE checks with one fault, because every later comparison
  // reads fields of pe. verify_image still goes on to the info block and the modules.
  Pe_image pe;
  try {
    pe = parse_pe(f, "PE headers");
  } catch (const Error &e) {
    faults.push_back(e.what());
    return;
  }
  for (std::string &field : check_firmware_fields(pe, warnings))
    faults.push_back(std::move(field));
  const Pe_section &last = pe.sections.back();
  // Widened before adding, since the sum of two 32-bit header fields can pass 4 GiB: 0xfffff000 +
  // 0x2000 must give 0x100001000 and not wrap to 0x1000, which could look like a valid end.
  uint64_t last_end = uint64_t(last.raw_pointer) + last.raw_size;
  if (last_end != end)
    faults.push_back("PE: the last section " + last.name + " ends at " + hex(last_end) +
                     ", not at the end of the file (" + hex(end) + "); UEFI firmware would not load the boot image");
  if (last.virtual_size != last.raw_size)
    faults.push_back("PE: the last section's VirtualSize " + hex(last.virtual_size) + " differs from its SizeOfRawData " +
                     hex(last.raw_size));
  // The size in memory is the unsigned length rounded up to the section alignment: an end of
  // 0x5200 with an alignment of 0x1000 gives 0x6000. The arm64 header's image_size below is held
  // to the same value.
  uint64_t image = align_up(end, pe.section_alignment);
  if (pe.size_of_image != image)
    faults.push_back("PE: SizeOfImage is " + hex(pe.size_of_image) + ", expected " + hex(image));
  uint64_t image_size;
  // The order of the conditions matters: get_le fills image_size, so the comparison may run only
  // after it has succeeded.
  if (has_arm64_header(f) && get_le(f, arm64_header::image_size_off, 8, image_size) && image_size != image)
    faults.push_back("arm64 image header: image_size is " + hex(image_size) + ", expected " + hex(image) +
                     "; a previous stage that moves the image would move only part of it");
}

// The image info block's words as the builder writes them.
void check_info_block(const Image_view &v, std::vector<std::string> &faults)
{
  auto info_fault = [&](const std::string &s) { faults.push_back("image info block at " + hex(v.info_offset) + ": " + s); };
  if (v.word40 != word40_value)
    info_fault("word at 40 is " + hex(v.word40) + ", expected 3");
  if (v.link_base != 0)
    info_fault("link_base is " + hex(v.link_base) + ", expected 0 (the loader is linked at 0)");
  // The loader's end must leave the whole info block inside the loader. Ending exactly at
  // appended_start is accepted.
  if (v.loader_end == 0 || v.loader_end < v.info_offset + info_size || v.loader_end > v.appended_start)
    info_fault("loader_end " + hex(v.loader_end) + " does not lie between the block and appended_start " +
               hex(v.appended_start));
  if (v.appended_start % module_align)
    info_fault("appended_start " + hex(v.appended_start) + " is not on a 4 KiB boundary");
  if (v.word88 != v.appended_start)
    info_fault("word at 88 is " + hex(v.word88) + ", expected appended_start " + hex(v.appended_start));
  if (v.extra_address != 0)
    info_fault("extra_address is " + hex(v.extra_address) + ", expected 0");
  if (v.module_header_offset % header_align)
    faults.push_back("module header at " + hex(v.module_header_offset) +
                     " is not 8-byte aligned (the loader stops)");
}

// The image-wide attributes and the module header.
void check_module_header(const std::vector<uint8_t> &f, const Image_view &v, std::vector<std::string> &faults)
{
  // The comparison is strict, so a key that appears twice is reported as well as a pair in the
  // wrong order. With no attributes or a single one there is nothing to compare.
  for (size_t i = 1; i < v.image_attrs.size(); ++i)
    if (!(v.image_attrs[i - 1].key < v.image_attrs[i].key))
      faults.push_back("image-wide attributes not in ascending key order: '" + v.image_attrs[i - 1].key +
                       "' before '" + v.image_attrs[i].key + "'");
  if (v.header_offset < v.appended_start || v.header_offset < v.image_attrs_end)
    faults.push_back("module header at " + hex(v.header_offset) + " overlaps the image-wide attribute block [" +
                     hex(v.appended_start) + ", " + hex(v.image_attrs_end) + ")");
  // Reads 32 bytes at header_offset without a bounds check of its own. verify_image calls this
  // function only after read_image has reported a complete view, and that order must stay.
  if (memcmp(&f[v.header_offset], header_magic, 32) != 0)
    faults.push_back("module header at " + hex(v.header_offset) + ": wrong magic");
  if (v.records_offset < sizeof(Mod_header))
    faults.push_back("module header: records_offset " + hex(v.records_offset) + " overlaps the header");
  // At most one of the two limits is reported, the larger one first. The device tree takes one
  // info entry, so 127 modules pass and 128 need 129 entries and fail.
  if (v.num_mods > max_modules)
    faults.push_back(std::to_string(v.num_mods) + " modules, more than the loader's module sorter holds (256)");
  else if (v.num_mods + 1 > max_mbi_entries)
    faults.push_back(std::to_string(v.num_mods) + " modules give more than 128 module info entries "
                     "(one is kept for the device tree)");
}

// One past the metadata (header, records, attribute blocks, strings), which must end before
// the first module.  Ends that lie outside the file belong to strings that could not be read
// (already faults).
uint64_t metadata_end(const std::vector<uint8_t> &f, const Image_view &v)
{
  // records_offset counts from the module header. The result starts at the end of the record array
  // and only grows from there, so strings and attribute blocks may lie in any order.
  uint64_t meta_end = v.header_offset + v.records_offset + uint64_t(v.num_mods) * sizeof(Mod_info);
  // A range outside the file is ignored; otherwise one bad offset would push the end far out and
  // make every module appear to overlap the metadata.
  auto extend = [&](uint64_t start, uint64_t len) {
    if (in_bounds(f.size(), start, len))
      meta_end = std::max(meta_end, start + len);
  };
  extend(v.header_offset + v.cmdline_offset, v.loader_cmdline.size() + 1);
  for (const Record_view &r : v.records) {
    // String offsets count from the record that holds them, not from the module header, and the
    // extra byte is the terminating NUL. A record at 0x3040 with name_offset 0x200 and the name
    // "kernel" extends the metadata to 0x3240 + 7 = 0x3247.
    auto str = [&](size_t field, const std::string &s) { extend(r.offset + read_le(&f[r.offset + field], 8), s.size() + 1); };
    str(__builtin_offsetof(Mod_info, name_offset), r.name);
    str(__builtin_offsetof(Mod_info, cmdline_offset), r.cmdline);
    str(__builtin_offsetof(Mod_info, md5_compressed_offset), r.md5_compressed);
    str(__builtin_offsetof(Mod_info, md5_offset), r.md5);
    // attrs_end is a position in the file while attrs_offset is relative to the record, hence the
    // subtraction to get a length. Zero means the record has no attribute block to count.
    if (r.attrs_end)
      extend(r.offset + r.attrs_offset, r.attrs_end - (r.offset + r.attrs_offset));
  }
  return meta_end;
}

// One record and its contents; true when the contents lie in the file (for the overlap check).
bool check_record(const std::vector<uint8_t> &f, const Record_view &r, uint64_t meta_end,
                  const std::vector<Range_digest> &known, std::vector<std::string> &faults)
{
  auto fault = [&](const std::string &s) { faults.push_back("record " + std::to_string(r.index) + " (" + r.name + "): " + s); };
  if (memcmp(&f[r.offset], record_magic, 32) != 0)
    fault("wrong magic");
  if (r.flags > 3)
    fault("flags " + hex(r.flags) + ": kind " + std::to_string(r.flags & kind_mask) +
          (r.flags > kind_mask ? " and higher bits set" : " is not one the builder writes"));
  if (r.size == 0)
    fault("size 0 (the loader stops: modules must not have zero size)");
  // Sizes that differ without an LZ4 frame, and frames that do not decode, are the loader's
  // refusals (loader_refusals), in its words.
  bool const compressed = r.storage == Stored_lz4;
  if (r.name.empty())
    fault("empty name");
  // The command line is either the name alone or the name, a space and arguments. For the name
  // "kernel", "kernel -v" passes, while "kernel2" fails because the space is part of the
  // comparison.
  if (r.cmdline != r.name && r.cmdline.compare(0, r.name.size() + 1, r.name + " ") != 0)
    fault("command line '" + r.cmdline + "' does not start with the name");
  if (!compressed && r.md5_compressed != md5_of_empty)
    fault("compressed digest '" + r.md5_compressed + "' is not the digest of empty input");
  if (compressed && !is_md5_text(r.md5_compressed))
    fault("compressed digest '" + r.md5_compressed + "' is not 32 lower-case hexadecimal digits");
  if (!is_md5_text(r.md5))
    fault("digest '" + r.md5 + "' is not 32 lower-case hexadecimal digits");
  if (r.attrs_offset && !r.has_attrs)
    fault("attrs_offset " + hex(r.attrs_offset) + " points at no \"ATTR\" block");
  for (const Attribute &a : r.attrs)
    if (a.key == attr_key_nodes) {
      std::string why = check_nodes_value(a.value);
      if (!why.empty())
        fault("bad 'nodes' value '" + a.value + "': " + why);
    }
  // Everything below indexes the file with start and size, so a record whose contents lie outside
  // it stops here and stays out of the overlap check.
  if (!r.contents_in_file)
    return false;
  if (r.start % module_align)
    fault("contents at " + hex(r.start) + " are not on a 4 KiB boundary");
  if (r.start < meta_end)
    fault("contents at " + hex(r.start) + " overlap the header, records and strings ending at " + hex(meta_end));
  auto same_range = [&r](const Range_digest &d) { return d.start == r.start && d.size == r.size; };
  // A digest the caller already has for exactly this start and size saves hashing the contents
  // again. It is taken as given, so known must describe the bytes now in f. verify_all passes an
  // empty list and so hashes every module.
  auto k = std::find_if(known.begin(), known.end(), same_range);
  std::string md5 = k != known.end() ? k->md5 : md5_hex(&f[r.start], r.size);
  // The bytes in the file are the LZ4 frame for a compressed module, so they are held against
  // md5_compressed. The md5 field covers the decoded contents and is checked further down.
  std::string const &stored_digest = compressed ? r.md5_compressed : r.md5;
  if (is_md5_text(stored_digest) && md5 != stored_digest)
    fault(std::string(compressed ? "compressed digest" : "digest") + " mismatch: the record says " + stored_digest +
          ", the " + (compressed ? "stored bytes give " : "contents give ") + md5);
  std::vector<uint8_t> decoded;
  std::string why;
  if (compressed && module_contents(f, r, decoded, why)) {
    std::string const decoded_md5 = md5_hex(decoded.data(), decoded.size());
    if (is_md5_text(r.md5) && decoded_md5 != r.md5)
      fault("digest mismatch: the record says " + r.md5 + ", the decoded contents give " + decoded_md5);
  }
  // Contents at 0x5000 with size 0x1234 end at 0x6234, so the bytes up to 0x7000 must be zero. The
  // limit is cut to the file size to keep the scan inside the buffer, and contents that end on a
  // boundary have no padding to scan.
  uint64_t pad_end = std::min<uint64_t>(align_up(r.start + r.size, module_align), f.size());
  if (std::any_of(f.begin() + r.start + r.size, f.begin() + pad_end, [](uint8_t b) { return b != 0; }))
    fault("padding behind the contents, up to " + hex(pad_end) + ", is not zero");
  // True even when faults were found: the range lies in the file, which is all the overlap check
  // needs.
  return true;
}

// Modules must not overlap one another.
void check_contents_overlap(std::vector<const Record_view *> by_start, std::vector<std::string> &faults)
{
  // After sorting by start, comparing neighbours is enough to detect an overlap: contents that
  // reach past any later start also reach past the next one. Contents that merely touch pass. The
  // stable sort keeps equal starts in record order, so the messages do not vary.
  std::stable_sort(by_start.begin(), by_start.end(), [](auto a, auto b) { return a->start < b->start; });
  for (size_t i = 1; i < by_start.size(); ++i)
    if (by_start[i - 1]->start + by_start[i - 1]->size > by_start[i]->start)
      faults.push_back("record " + std::to_string(by_start[i]->index) + " (" + by_start[i]->name +
                       "): contents overlap those of record " + std::to_string(by_start[i - 1]->index));
}

} // namespace

// Faults are gathered rather than stopping at the first, but each stage runs only when the view it
// reads was filled in. The PE checks need no view and so run even on a file without an info block.
std::vector<std::string> verify_image(const std::vector<uint8_t> &f, const std::vector<Range_digest> &known,
                                      std::vector<std::string> *warnings)
{
  std::vector<std::string> faults;
  Image_view v;
  bool complete = read_image(f, v, faults);
  // Sizes are judged without the certificate table, so signing an image does not by itself upset
  // the section end, SizeOfImage or the 4 KiB check.
  uint64_t const end = unsigned_size(f);
  check_pe(f, end, faults, warnings);
  if (end % module_align)
    faults.push_back("file size " + hex(end) + " is not a multiple of 4 KiB");
  if (!v.has_info)
    return faults;
  check_info_block(v, faults);
  // The checks below use the view's offsets to index the file directly, which is only allowed once
  // read_image has read everything.
  if (!complete)
    return faults;
  check_loader_part(f, v, faults, warnings);
  check_module_header(f, v, faults);
  // Computed once from all records, because the contents of any module must lie behind the
  // metadata of every record.
  uint64_t const meta_end = metadata_end(f, v);
  std::vector<const Record_view *> by_start;
  for (const Record_view &r : v.records)
    if (check_record(f, r, meta_end, known, faults))
      by_start.push_back(&r);
  check_contents_overlap(by_start, faults);
  return faults;
}

// Adds the loader's own refusals to the faults of verify_image; a compressed module that does not
// decode is reported there, since check_record passes over it. The binaries inside the modules are
// examined only on request. Only verify_image writes to warnings.
std::vector<std::string> verify_all(const std::vector<uint8_t> &f, bool check_binaries,
                                    std::vector<std::string> *warnings)
{
  std::vector<std::string> faults = verify_image(f, {}, warnings);
  for (std::string &r : loader_refusals(f))
    faults.push_back(std::move(r));
  if (check_binaries)
    for (std::string &b : check_image_binaries(f))
      faults.push_back(std::move(b));
  return faults;
}

} // namespace bootimage
