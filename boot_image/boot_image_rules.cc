// The loader's reading rules for the boot image, over bounded byte views.
#include "boot_image_rules.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

using Boot_image::Mod_header;
using Boot_image::Mod_info;

// Reads a boot image through a Byte_view and turns what it finds into verdicts. check_image_start
// goes from the header to the records, and Area_check follows each record's offsets to its
// strings, attribute block and contents, widening the shared Module_area as it goes. The attribute
// walk rests on next_attr and the "nodes" list on next_nodes_item, so searching and checking parse
// alike. Area_records reads fields without testing bounds again, so it needs an area that
// check_image_start accepted, seen through the same bytes and addresses.
const char empty_module_format[] = "Module %hu '%s' empty, modules must not have zero size.";

bool vrefusal(char *why, size_t why_size, const char *fmt, va_list args)
{
  // vsnprintf cuts the text to why_size bytes including the NUL, and writes nothing when why_size
  // is 0.
  vsnprintf(why, why_size, fmt, args);
  return false;
}

bool refusal(char *why, size_t why_size, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vrefusal(why, why_size, fmt, args);
  va_end(args);
  return false;
}

// The search stops at hi, so an unterminated string is never followed out of the view. The result
// counts the NUL: "ab" at 0x100 ends at 0x103.
uint64_t Byte_view::string_end(uint64_t a) const
{
  if (!holds(a, 1))
    return 0;
  const void *nul = memchr(at(a), 0, hi - a);
  return nul ? a + uint64_t(static_cast<const uint8_t *>(nul) - at(a)) + 1 : 0;
}

// ---- Attribute blocks.

Attr_step next_attr(Byte_view const &v, uint64_t *p, Attr_entry *e)
{
  // The position is copied first because *p may change only once the whole entry, or the
  // terminating byte, is known to lie inside the view.
  uint64_t const at = *p;
  if (!v.holds(at, 1))
    return attr_outside;
  const uint8_t *const entry = v.at(at);
  if (!(*entry & Boot_image::attr_entry_bit)) {
    *p = at + 1;
    return attr_ended;
  }
  // The header byte alone gives the size of the length fields, so they are bounds-checked before
  // being read. For 0x81 the key length takes 2 bytes and the value length 1, which makes head 4.
  unsigned const head = Boot_image::attr_head_size(*entry);
  if (!v.holds(at, head))
    return attr_outside;
  uint64_t const klen = Boot_image::attr_key_len(entry), vlen = Boot_image::attr_value_len(entry);
  uint64_t const key = at + head;
  // The order matters: once the key is known to fit, key + klen is at most hi and cannot wrap, so
  // it is a sound start for the value's check.
  if (!v.holds(key, klen) || !v.holds(key + klen, vlen))
    return attr_outside;
  *e = Attr_entry{at, key, klen, key + klen, vlen};
  *p = key + klen + vlen;
  return attr_read;
}

uint64_t attr_block_end(Byte_view const &v, uint64_t p)
{
  Attr_entry e;
  // The loop ends because each entry moves p on by at least 3 bytes, a header byte and two
  // lengths, and p cannot pass hi.
  for (;;)
    switch (next_attr(v, &p, &e)) {
    case attr_read: break;
    case attr_ended: return p;
    case attr_outside: return 0;
    }
}

bool find_attr_entry(Byte_view const &v, uint64_t p, const char *key, uint64_t key_len, Attr_entry *e)
{
  // Each step overwrites *e, so after false it may hold an entry that did not match. Comparing
  // lengths first keeps memcmp inside the key.
  while (next_attr(v, &p, e) == attr_read)
    if (e->key_len == key_len && memcmp(v.at(e->key), key, key_len) == 0)
      return true;
  return false;
}

// ---- "nodes".

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Reads the decimal digits at v[*pos] on (none: 0), unsigned 32-bit.
uint32_t read_number(const uint8_t *v, uint64_t len, uint64_t *pos)
{
  // Unsigned arithmetic wraps modulo 2^32, so 4294967297 reads as 1.
  uint32_t n = 0;
  for (; *pos < len && is_digit(v[*pos]); ++*pos)
    n = n * 10 + (v[*pos] - '0');
  return n;
}

} // namespace

namespace {

// The item of the list at *pos (the start, or behind a ':'): its numbers, and *pos moved behind
// its ':'; *last_item when no ':' follows.  nodes_end: a NUL right behind a ':' ends the list;
// nodes_malformed: the item is no N or A-B, *item and *item_len say where it lies.  An empty
// item reads as 0.
enum Nodes_step { nodes_item, nodes_end, nodes_malformed };
Nodes_step next_nodes_item(const uint8_t *v, uint64_t len, uint64_t *pos, uint32_t *first, uint32_t *last,
                           bool *last_item, uint64_t *item, uint64_t *item_len)
{
  // A position above 0 means a ':' was just passed. A NUL at the very start of the value falls
  // through and is malformed instead.
  if (*pos > 0 && *pos < len && v[*pos] == 0)
    return nodes_end;
  *item = *pos;
  *first = *last = read_number(v, len, pos);
  // Either number may be missing and then reads as 0: "-5" is 0 to 5, while "3-" is 3 to 0 and
  // matches no node.
  if (*pos < len && v[*pos] == '-') {
    ++*pos;
    *last = read_number(v, len, pos);
  }
  if (*pos < len && v[*pos] != ':') {
    // The reported length covers the whole item, not just its bad tail: in "1:2x:3" the item lies
    // at offset 2 with length 2.
    uint64_t end = *pos;
    while (end < len && v[end] != ':')
      ++end;
    *item_len = end - *item;
    return nodes_malformed;
  }
  *last_item = *pos >= len;
  // A ':' at the very end leaves one more, empty item to read, so "1:" names node 1 and also node
  // 0.
  if (!*last_item)
    ++*pos;
  return nodes_item;
}

} // namespace

// A match returns at once, so malformed items behind it go unseen: "0-1:x" names node 1, but is
// malformed when asked about node 5.
Nodes_verdict nodes_name_node(const uint8_t *v, uint64_t len, unsigned node)
{
  if (len == 0)
    return Nodes_verdict{Nodes_verdict::named, 0, 0};
  uint64_t pos = 0, item = 0, item_len = 0;
  uint32_t first, last;
  bool last_item = false;
  for (;;)
    switch (next_nodes_item(v, len, &pos, &first, &last, &last_item, &item, &item_len)) {
    case nodes_item:
      if (first <= node && node <= last)
        return Nodes_verdict{Nodes_verdict::named, 0, 0};
      if (last_item)
        return Nodes_verdict{Nodes_verdict::not_named, 0, 0};
      break;
    case nodes_end:
      return Nodes_verdict{Nodes_verdict::not_named, 0, 0};
    case nodes_malformed:
      return Nodes_verdict{Nodes_verdict::malformed, item, item_len};
    }
}

// Unlike nodes_name_node this does not stop at a match, so it also finds bad items behind one. An
// empty value never enters the loop.
Nodes_verdict nodes_first_malformed(const uint8_t *v, uint64_t len)
{
  uint64_t pos = 0, item = 0, item_len = 0;
  uint32_t first, last;
  bool last_item = false;
  while (len && !last_item)
    switch (next_nodes_item(v, len, &pos, &first, &last, &last_item, &item, &item_len)) {
    case nodes_item: break;
    case nodes_end: return Nodes_verdict{Nodes_verdict::named, 0, 0};
    case nodes_malformed: return Nodes_verdict{Nodes_verdict::malformed, item, item_len};
    }
  return Nodes_verdict{Nodes_verdict::named, 0, 0};
}

// ---- The image start.

namespace {

constexpr uint64_t record_size = sizeof(Mod_info);

// Carries the view, the area being filled and the message buffer through the checks of one image,
// so that each check can stop with a reason.
struct Area_check
{
  Byte_view v;
  Module_area *area;
  char *why;
  size_t why_size;

  bool stop(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // Widens the metadata range at both ends. Strings do not go through here, because their end is
  // tracked apart in string_area_end.
  void cover(uint64_t begin, uint64_t end)
  {
    if (begin < area->metadata_lo)
      area->metadata_lo = begin;
    if (end > area->metadata_hi)
      area->metadata_hi = end;
  }

  bool string(unsigned index, uint64_t rec, unsigned offset_field, const char *what)
  {
    // The sum wraps modulo 2^64, so an offset can point backwards: record 0x2000 with offset
    // 0xfffffffffffff000 gives 0x1000. string_end then rejects a start outside the view.
    uint64_t const s = rec + v.le(rec + offset_field, 8);
    uint64_t const end = v.string_end(s);
    if (!end)
      return stop("Boot image: module %u: %s at %lx does not end inside the image [%lx-%lx)", index, what,
                  (unsigned long)s, (unsigned long)v.lo, (unsigned long)v.hi);
    if (end > area->string_area_end)
      area->string_area_end = end;
    if (s < area->metadata_lo)
      area->metadata_lo = s;
    return true;
  }

  // The record must already be known to lie inside the view, since its magic and fields are read
  // here without a bounds check.
  bool record(unsigned index)
  {
    uint64_t const rec = area->records + record_size * index;
    // Every writer of the format puts the magic there; zeros or other bytes are what is left of
    // an image cut short or overwritten.
    if (memcmp(v.at(rec), Boot_image::record_magic, sizeof(Mod_info::magic)))
      return stop("boot image truncated or damaged: no module record %u at %lx", index, (unsigned long)rec);
    if (!string(index, rec, offsetof(Mod_info, name_offset), "name") ||
        !string(index, rec, offsetof(Mod_info, cmdline_offset), "command line") ||
        !string(index, rec, offsetof(Mod_info, md5_compressed_offset), "compressed digest") ||
        !string(index, rec, offsetof(Mod_info, md5_offset), "digest"))
      return false;

    // Offset 0 leads back to the record itself, whose first bytes are its own magic and not
    // "ATTR", so it counts as having no block.
    uint64_t const attrs = rec + v.le(rec + offsetof(Mod_info, attrs_offset), 8);
    if (!v.holds(attrs, sizeof(Boot_image::attr_magic)))
      return stop("Boot image: module %u: attribute block at %lx outside the image [%lx-%lx)", index,
                  (unsigned long)attrs, (unsigned long)v.lo, (unsigned long)v.hi);
    if (memcmp(v.at(attrs), Boot_image::attr_magic, sizeof(Boot_image::attr_magic)) == 0) {
      uint64_t const end = attr_block_end(v, attrs + sizeof(Boot_image::attr_magic));
      if (!end)
        return stop("Boot image: module %u: attribute block at %lx runs past the image end %lx", index,
                    (unsigned long)attrs, (unsigned long)v.hi);
      cover(attrs, end);
    }

    // A module of size 0 is refused with its own message when it is reserved.
    uint64_t const start = rec + v.le(rec + offsetof(Mod_info, start_offset), 8);
    uint32_t const size = uint32_t(v.le(rec + offsetof(Mod_info, size), 4));
    if (size && !v.holds(start, size))
      return stop("Boot image: module %u: contents [%lx-%lx) outside the image [%lx-%lx)", index,
                  (unsigned long)start, (unsigned long)(start + size), (unsigned long)v.lo, (unsigned long)v.hi);
    return true;
  }
};

bool Area_check::stop(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vrefusal(why, why_size, fmt, args);
  va_end(args);
  return false;
}

} // namespace

bool check_image_start(Image_start const &s, uint64_t bias, Module_area *area, char *why, size_t why_size)
{
  Area_check c{Byte_view{bias, s.appended_start, s.image_end}, area, why, why_size};
  *area = Module_area{};
  // An empty reason is stored up front, so why is a valid string after success too.
  if (why_size)
    why[0] = 0;
  if (s.processed_mark == 0 || s.loader_end == 0 || s.appended_start == 0 || s.header_offset == 0)
    return c.stop("bootstrap ELF file post-processing did not run");

  // The appended area lies behind the loader's own code and data; one that starts inside them
  // would have the loader read its own data as records and names.
  if (s.appended_start < s.loader_end || s.appended_start < s.own_end)
    return c.stop("boot image truncated or damaged: appended area at %lx lies inside the loader, which "
                  "ends at %lx",
                  (unsigned long)s.appended_start, (unsigned long)(s.loader_end > s.own_end ? s.loader_end : s.own_end));

  uint64_t const header = s.header;
  // From here each step relies on the one before: the header must fit before its magic and offsets
  // are read, and the records must fit before any is opened.
  if (header % Boot_image::header_align)
    return c.stop("Boot image: module header at %lx is not %lu-byte aligned", (unsigned long)header,
                  (unsigned long)Boot_image::header_align);
  if (!c.v.holds(header, sizeof(Mod_header)))
    return c.stop("Boot image: module header at %lx outside the image [%lx-%lx)", (unsigned long)header,
                  (unsigned long)c.v.lo, (unsigned long)c.v.hi);
  if (memcmp(c.v.at(header), Boot_image::header_magic, sizeof(Mod_header::magic)))
    return c.stop("boot image truncated or damaged: no module header at %lx", (unsigned long)header);
  area->header = header;
  area->metadata_lo = header;
  area->metadata_hi = header + sizeof(Mod_header);

  area->records = header + c.v.le(header + offsetof(Mod_header, records_offset), 8);
  area->num_mods = uint32_t(c.v.le(header + offsetof(Mod_header, num_mods), 4));
  uint64_t const num = area->num_mods;
  if (!c.v.holds(area->records, num * record_size))  // num < 2^32: the product cannot wrap
    return c.stop("Boot image: %lu module records at %lx do not fit in the image [%lx-%lx)", (unsigned long)num,
                  (unsigned long)area->records, (unsigned long)c.v.lo, (unsigned long)c.v.hi);
  // Without records, records_offset must still point into the view, but it does not stretch the
  // metadata range.
  if (num)
    c.cover(area->records, area->records + num * record_size);

  uint64_t const cmdline = header + c.v.le(header + offsetof(Mod_header, cmdline_offset), 8);
  area->string_area_end = c.v.string_end(cmdline);
  if (!area->string_area_end)
    return c.stop("Boot image: loader command line at %lx does not end inside the image [%lx-%lx)",
                  (unsigned long)cmdline, (unsigned long)c.v.lo, (unsigned long)c.v.hi);
  if (cmdline < area->metadata_lo)
    area->metadata_lo = cmdline;

  // The first bad record ends the check, leaving area partly filled, so its contents count only
  // when the result is true.
  for (unsigned i = 0; i < num; ++i)
    if (!c.record(i))
      return false;
  return true;
}

uint64_t module_info_last(Module_area const &area)
{
  // The guard keeps the subtraction from wrapping. With strings ending at 0x5010 and metadata_hi
  // 0x4800 the result is 0x500c.
  uint64_t const strings_last = area.string_area_end >= 4 ? area.string_area_end - 4 : 0;
  return strings_last > area.metadata_hi - 1 ? strings_last : area.metadata_hi - 1;
}

// index must be below count(), as nothing here tests it.
uint64_t Area_records::field(unsigned index, unsigned offset, unsigned width) const
{
  return v_.le(records_ + uint64_t(index) * sizeof(Mod_info) + offset, width);
}

unsigned Area_records::kind(unsigned index) const
{
  return unsigned(field(index, offsetof(Mod_info, flags), 8) & Boot_image::kind_mask);
}

// Returns a pointer into the image bytes, not a copy, so it lasts only as long as they do.
// check_image_start has shown that the name ends with a NUL inside the view.
const char *Area_records::name(unsigned index) const
{
  uint64_t const rec = records_ + uint64_t(index) * sizeof(Mod_info);
  return reinterpret_cast<const char *>(v_.at(rec + field(index, offsetof(Mod_info, name_offset), 8)));
}

// No attribute block, no "nodes" entry, or an empty value: every node.  The first "nodes"
// entry counts.
bool Area_records::names_node(unsigned index, unsigned node, bool quiet) const
{
  // As in the check, an offset of 0 lands on the record's magic, which fails the "ATTR" comparison
  // and so names every node.
  uint64_t const attrs =
      records_ + uint64_t(index) * sizeof(Mod_info) + field(index, offsetof(Mod_info, attrs_offset), 8);
  Attr_entry nodes;
  if (memcmp(v_.at(attrs), Boot_image::attr_magic, sizeof Boot_image::attr_magic) != 0 ||
      !find_attr_entry(v_, attrs + sizeof Boot_image::attr_magic, Boot_image::attr_key_nodes,
                       sizeof Boot_image::attr_key_nodes - 1, &nodes))
    return true;
  Nodes_verdict const n = nodes_name_node(v_.at(nodes.value), nodes.value_len, node);
  if (n.what == Nodes_verdict::malformed && !quiet) {
    // The item is not NUL-terminated, so its length bounds the print, and snprintf cuts a long one
    // to fit line.
    char line[200];
    snprintf(line, sizeof line, "Invalid 'nodes' range: %.*s", int(n.item_len),
             reinterpret_cast<const char *>(v_.at(nodes.value + n.item)));
    invalid_nodes_(context_, line);
  }
  // A malformed item met before a match counts as not naming the node, whether or not it was
  // reported.
  return n.what == Nodes_verdict::named;
}
