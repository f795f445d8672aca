// The loader's own refusals of an image's metadata, for "bootimage verify": the loader bounds
// everything the image info block and the records point to by the appended area
// [appended_start, end of the image), refuses a module of size 0 and modules that overlap its
// own range, the module info area or each other, and stops without a kernel for node 0.  The
// layout checks of verify_image look at the file as the builder writes it; these look at it the
// way the loader does, so that an image that passes both is not refused at boot for its
// metadata (offsets wrap modulo 2^64 in the loader as here, so an offset may reach in front of
// the appended area and still land inside the file).
#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "bytes.h"
#include "pe_end.h"

namespace bootimage {

using namespace Boot_image;

namespace {

struct Bounds
{
  uint64_t lo, hi;  // [appended area start, image end), as file offsets

  bool holds(uint64_t at, uint64_t len) const { return at >= lo && at <= hi && len <= hi - at; }
  // One past the NUL of the string at at, or 0 when it does not end inside.
  uint64_t string_end(const std::vector<uint8_t> &f, uint64_t at) const
  {
    if (!holds(at, 1))
      return 0;
    const void *nul = memchr(&f[at], 0, hi - at);
    return nul ? uint64_t(static_cast<const uint8_t *>(nul) - f.data()) + 1 : 0;
  }
  std::string text() const { return "[" + hex(lo) + ", " + hex(hi) + ")"; }
};

// Walks the entries of the attribute block behind "ATTR" at p: one past its terminating byte,
// or 0 when an entry or that byte lies outside the bounds.  The first "nodes" value, if any,
// goes to nodes.
uint64_t attr_block_end(const std::vector<uint8_t> &f, const Bounds &b, uint64_t p, bool &has_nodes,
                        std::string &nodes)
{
  has_nodes = false;
  for (;;) {
    if (!b.holds(p, 1))
      return 0;
    if (!(f[p] & attr_entry_bit))
      return p + 1;
    if (!b.holds(p, attr_head_size(f[p])))
      return 0;
    uint64_t const klen = attr_key_len(&f[p]), vlen = attr_value_len(&f[p]);
    uint64_t const body = p + attr_head_size(f[p]);
    if (!b.holds(body, klen) || !b.holds(body + klen, vlen))
      return 0;
    if (!has_nodes && klen == sizeof attr_key_nodes - 1 && memcmp(&f[body], attr_key_nodes, klen) == 0) {
      has_nodes = true;
      nodes.assign(reinterpret_cast<const char *>(&f[body + klen]), vlen);
    }
    p = body + klen + vlen;
  }
}

// Whether a record with this "nodes" value belongs to node 0, read as the loader reads it:
// items left to right, the first malformed one ends the search without a match, and a number
// of more than 32 bits wraps.  An item contains node 0 when its first number is 0.
bool names_node_0(const std::string &v)
{
  if (v.empty())
    return true;
  size_t pos = 0;
  for (;;) {
    // (A NUL right behind a ':' ends the loader's list without a message; here it is a
    // malformed item, which gives the same answer.)
    auto number = [&] {
      uint32_t n = 0;
      for (; pos < v.size() && v[pos] >= '0' && v[pos] <= '9'; ++pos)
        n = n * 10 + uint32_t(v[pos] - '0');
      return n;
    };
    uint32_t const first = number();
    if (pos < v.size() && v[pos] == '-') {
      ++pos;
      number();
    }
    if (pos < v.size() && v[pos] != ':')
      return false;  // malformed: the loader prints "Invalid 'nodes' range" and skips the record
    if (first == 0)
      return true;
    if (pos >= v.size())
      return false;
    ++pos;
  }
}

struct Range
{
  uint64_t begin, end;  // [begin, end)
  std::string what;
};

} // namespace

std::vector<std::string> loader_refusals(const std::vector<uint8_t> &f)
{
  std::vector<std::string> out;
  auto refuse = [&](const std::string &s) { out.push_back("the loader stops: " + s); };
  // The loader knows its image info block by its place; here it is the first copy of the magic.
  const uint8_t *m = reinterpret_cast<const uint8_t *>(info_magic);
  auto found = std::search(f.begin(), f.end(), m, m + sizeof info_magic);
  if (found == f.end() || !in_bounds(f.size(), uint64_t(found - f.begin()), info_size))
    return out;  // no image info block: verify_image says so
  const uint8_t *info = &*found;
  uint32_t const processed_mark = uint32_t(read_le(info + info_processed_mark_off, 4));
  uint64_t const link_base = read_le(info + info_link_base_off, 8);
  uint64_t const module_header_offset = read_le(info + info_module_header_offset_off, 8);

  // The loader's image ends where its last PE section does, which must agree with SizeOfImage;
  // the loader checks its headers in its first page (bytes the file lacks read as 0 here), and
  // of the end only the file's bytes are known here.
  uint64_t hi = f.size();
  uint8_t headers[pe_headers_size] = {};
  memcpy(headers, f.data(), std::min<uint64_t>(f.size(), pe_headers_size));
  Pe_end const pe = check_pe_end(headers);
  switch (pe.fault) {
  case Pe_end::No_pe_header:
    refuse("\"boot image truncated or damaged\": no PE header at " + hex(pe.at));
    break;
  case Pe_end::Section_table_outside:
    refuse("\"boot image truncated or damaged\": PE section table at " + hex(pe.at) +
           " does not fit the headers");
    break;
  case Pe_end::Size_mismatch:
    refuse("\"boot image truncated or damaged\": SizeOfImage " + hex(pe.size_of_image) +
           ", but the last PE section ends at " + hex(pe.end));
    hi = std::min(hi, pe.end);
    break;
  case Pe_end::None:
    hi = std::min(hi, pe.end);
    break;
  }
  // Addresses move by the run-time base minus link_base; as file offsets (base 0) that is
  // minus link_base.  The header offset counts from the base and does not move.
  uint64_t const loader_end = read_le(info + info_loader_end_off, 8) - link_base;
  uint64_t const appended = read_le(info + info_appended_start_off, 8) - link_base;
  if (processed_mark == 0 || loader_end == 0 || appended == 0 || module_header_offset == 0) {
    refuse("\"bootstrap ELF file post-processing did not run\" (processed_mark, loader_end, appended_start and "
           "module_header_offset must be non-zero)");
    return out;
  }
  // The block's loader_end as the link left it is also the loader's own end, which does not
  // move with link_base; the appended area must start behind both.
  uint64_t const own_end = read_le(info + info_loader_end_off, 8);
  if (appended < loader_end || appended < own_end) {
    refuse("\"boot image truncated or damaged\": the appended area at " + hex(appended) +
           " lies inside the loader, which ends at " + hex(std::max(loader_end, own_end)));
    return out;
  }
  Bounds const b{appended, hi};
  uint64_t const header = module_header_offset;
  if (header % header_align) {
    refuse("the module header at " + hex(header) + " is not 8-byte aligned");
    return out;
  }
  if (!b.holds(header, sizeof(Mod_header))) {
    refuse("the module header at " + hex(header) + " lies outside the appended area " + b.text());
    return out;
  }
  if (memcmp(&f[header], header_magic, sizeof(Mod_header::magic)) != 0) {
    refuse("\"boot image truncated or damaged\": no module header magic at " + hex(header));
    return out;
  }
  uint32_t const num = uint32_t(read_le(&f[header + __builtin_offsetof(Mod_header, num_mods)], 4));
  uint64_t const records = header + read_le(&f[header + __builtin_offsetof(Mod_header, records_offset)], 8);
  if (!b.holds(records, uint64_t(num) * sizeof(Mod_info))) {
    refuse(std::to_string(num) + " module records at " + hex(records) + " do not fit in the appended area " + b.text());
    return out;
  }
  uint64_t const cmdline = header + read_le(&f[header + __builtin_offsetof(Mod_header, cmdline_offset)], 8);
  uint64_t strings_end = b.string_end(f, cmdline);
  if (!strings_end) {
    refuse("the loader's command line at " + hex(cmdline) + " does not end inside the appended area " + b.text());
    return out;
  }
  // The module info area the loader keeps: from the lowest to the highest byte of header,
  // records, strings and attribute blocks.
  uint64_t meta_lo = std::min(header, cmdline), meta_hi = header + sizeof(Mod_header);
  if (num)
    meta_lo = std::min(meta_lo, records), meta_hi = std::max(meta_hi, records + uint64_t(num) * sizeof(Mod_info));

  std::vector<Range> taken = {{0, loader_end, "the loader's own range"}};
  bool kernel = false;
  for (uint32_t i = 0; i < num; ++i) {
    uint64_t const rec = records + uint64_t(i) * sizeof(Mod_info);
    auto field = [&](size_t off, unsigned width) { return read_le(&f[rec + off], width); };
    auto refuse_record = [&](const std::string &s) { refuse("record " + std::to_string(i) + ": " + s); };
    if (memcmp(&f[rec], record_magic, sizeof(Mod_info::magic)) != 0) {
      refuse("\"boot image truncated or damaged\": no module record magic at " + hex(rec) + " (record " +
             std::to_string(i) + ")");
      return out;
    }
    struct { size_t field; const char *what; } const strs[] = {
      {__builtin_offsetof(Mod_info, name_offset), "name"},
      {__builtin_offsetof(Mod_info, cmdline_offset), "command line"},
      {__builtin_offsetof(Mod_info, md5_compressed_offset), "compressed digest"},
      {__builtin_offsetof(Mod_info, md5_offset), "digest"},
    };
    for (auto &s : strs) {
      uint64_t const at = rec + field(s.field, 8);
      uint64_t const end = b.string_end(f, at);
      if (!end) {
        refuse_record(std::string("the ") + s.what + " at " + hex(at) + " does not end inside the appended area " +
                      b.text());
        return out;
      }
      strings_end = std::max(strings_end, end);
      meta_lo = std::min(meta_lo, at);
    }
    uint64_t const attrs = rec + field(__builtin_offsetof(Mod_info, attrs_offset), 8);
    bool has_nodes = false;
    std::string nodes;
    if (!b.holds(attrs, sizeof attr_magic)) {
      refuse_record("the attribute block at " + hex(attrs) + " lies outside the appended area " + b.text());
      return out;
    }
    if (memcmp(&f[attrs], attr_magic, sizeof attr_magic) == 0) {
      uint64_t const end = attr_block_end(f, b, attrs + sizeof attr_magic, has_nodes, nodes);
      if (!end) {
        refuse_record("the attribute block at " + hex(attrs) + " runs past the end of the appended area " + b.text());
        return out;
      }
      meta_lo = std::min(meta_lo, attrs), meta_hi = std::max(meta_hi, end);
    }
    if ((field(__builtin_offsetof(Mod_info, flags), 8) & kind_mask) == Kind_kernel && (!has_nodes || names_node_0(nodes)))
      kernel = true;
    uint64_t const start = rec + field(__builtin_offsetof(Mod_info, start_offset), 8);
    uint32_t const size = uint32_t(field(__builtin_offsetof(Mod_info, size), 4));
    if (size && !b.holds(start, size)) {
      refuse_record("contents [" + hex(start) + ", +" + hex(size) + ") lie outside the appended area " + b.text());
      return out;
    }
    if (size == 0)
      refuse_record("size 0: \"modules must not have zero size\"");
    else
      taken.push_back({start, start + size, "record " + std::to_string(i) + "'s contents"});
  }
  if (!out.empty())
    return out;

  // What the loader reserves: its own range, the module info area (up to four bytes before
  // the end of the last string, or further when an attribute block or a record lies behind the
  // strings) and every module; none may overlap another.
  taken.push_back({meta_lo, std::max(strings_end - 3, meta_hi), "the module info area"});
  std::stable_sort(taken.begin(), taken.end(), [](const Range &a, const Range &c) { return a.begin < c.begin; });
  for (size_t i = 1; i < taken.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (taken[j].end > taken[i].begin && taken[i].end > taken[j].begin)
        refuse(taken[i].what + " [" + hex(taken[i].begin) + ", " + hex(taken[i].end) + ") overlaps " + taken[j].what +
               " [" + hex(taken[j].begin) + ", " + hex(taken[j].end) + ")");

  if (!kernel)
    refuse("\"No kernel module available\": no record of kind 1 (kernel) for node 0");
  return out;
}

} // namespace bootimage
