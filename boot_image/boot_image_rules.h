#pragma once
// The loader's rules for reading the boot image, as functions over a bounded byte view: the
// bytes and their bounds go in, a verdict (with the loader's own message where it stops) comes
// out.  The loader applies them to the image in memory at boot; the image builder's verify
// applies them to the file, so that both judge an image alike.  Nothing here prints or stops.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "binary_choice.h"
#include "boot_image_format.h"

// The addresses [lo, hi) that may be read, and where they are: address a is the byte at
// bias + a.  The loader reads memory (bias 0, addresses are addresses); a file reader reads a
// buffer (bias its address, addresses are file offsets, as for a loader at base 0).  Addresses
// wrap modulo 2^64 like the offsets that form them.
struct Byte_view
{
  uint64_t bias, lo, hi;

  bool holds(uint64_t at, uint64_t len) const { return at >= lo && at <= hi && len <= hi - at; }
  const uint8_t *at(uint64_t a) const { return reinterpret_cast<const uint8_t *>(bias + a); }
  uint64_t le(uint64_t a, unsigned width) const { return read_le(at(a), width); }
  // One past the NUL of the string at a, or 0 when it does not end inside the view.
  uint64_t string_end(uint64_t a) const;
};

// How a rule says no: the printf-style reason written into why (why_size bytes), and false.
bool refusal(char *why, size_t why_size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool vrefusal(char *why, size_t why_size, const char *fmt, va_list args);

// ---- Attribute blocks.

// One entry: where its key and its value lie, and their lengths.
struct Attr_entry
{
  uint64_t at, key, key_len, value, value_len;
};

// Reads the entry at *p (the first lies behind "ATTR", each further one behind the one
// before).  attr_read: *e is the entry and *p moves behind it; attr_ended: the terminating
// byte, *p moves past it; attr_outside: the entry or the terminating byte does not lie inside
// the view (*p stays).
enum Attr_step { attr_read, attr_ended, attr_outside };
Attr_step next_attr(Byte_view const &v, uint64_t *p, Attr_entry *e);

// One past the terminating byte of the block whose entries start at p, or 0 when an entry or
// that byte lies outside the view.
uint64_t attr_block_end(Byte_view const &v, uint64_t p);

// The first entry with this key in the block whose entries start at p; false when there is
// none before the block ends (or leaves the view).
bool find_attr_entry(Byte_view const &v, uint64_t p, const char *key, uint64_t key_len, Attr_entry *e);

// ---- The "nodes" attribute: a ':'-separated list of N or A-B items, decimal, each number
// read as an unsigned 32-bit value (wrapping).  An empty value names every node.

struct Nodes_verdict
{
  enum What { named, not_named, malformed } what;
  uint64_t item, item_len;  // malformed: the item, as offset and length into the value
};
// Whether the value (len bytes) names node, read left to right: the first malformed item ends
// the search without a match (the loader prints "Invalid 'nodes' range: ITEM"), and so does a
// NUL right behind a ':'.
Nodes_verdict nodes_name_node(const uint8_t *value, uint64_t len, unsigned node);
// The first malformed item the loader would meet on its way through the whole list (read as
// above); "named" when there is none.
Nodes_verdict nodes_first_malformed(const uint8_t *value, uint64_t len);

// What the loader says of a module of size 0 (a printf format: the index as unsigned short,
// the name).
extern const char empty_module_format[];  // "Module %hu '%s' empty, modules must not have zero size."

// ---- The image start: the image info block and the module area it leads to.

// What the loader has read of its image info block (relocated for the run-time base), and
// the bounds it checks them against.
struct Image_start
{
  uint32_t processed_mark;
  uint64_t loader_end, appended_start, header_offset;
  uint64_t own_end;     // where the loader's own code and data end by its link
  uint64_t header;      // the module header's address: the run-time base + header_offset
  uint64_t image_end;   // one past the whole image
};

// What the module area holds, once every part passed its check.
struct Module_area
{
  uint64_t header, records;
  uint32_t num_mods;
  uint64_t string_area_end;          // one past the last NUL of the header's and records' strings
  uint64_t metadata_lo, metadata_hi; // the lowest byte of header, records, strings and attribute
                                     // blocks; the end of header, records and attribute blocks
};

// The loader's checks of the image start, in its order: post-processing ran, the appended area
// lies behind the loader, then everything the header and each record point to (header
// alignment and place and magic, the records, the loader's command line, each record's magic,
// strings, attribute block and contents) lies inside [appended_start, image_end).  Returns
// true and fills area when the loader goes on; else false with the loader's stop message
// (printed by it as "%s") in why.  view.bias says where the bytes are; its bounds are set here.
bool check_image_start(Image_start const &s, uint64_t bias, Module_area *area, char *why, size_t why_size);

// The last byte of what the loader reserves as the module info area (".modinfo"): from
// metadata_lo to 4 bytes before the strings' end (the builder's layout: header first, strings
// last) or to the end of header, records and attribute blocks, whichever is higher, since
// offsets may place any of them anywhere inside the image.
uint64_t module_info_last(Module_area const &area);

// ---- The records of a checked module area, as the loader chooses binaries from them: read
// through the view the area was checked in.  A malformed "nodes" item that names_node meets
// is handed to invalid_nodes as "Invalid 'nodes' range: ITEM" unless quiet.
class Area_records : public Module_records
{
public:
  Area_records(Byte_view const &v, Module_area const &area, Warning_sink invalid_nodes, void *context)
    : v_(v), records_(area.records), count_(area.num_mods), invalid_nodes_(invalid_nodes), context_(context)
  {
  }
  unsigned count() const override { return count_; }
  unsigned kind(unsigned index) const override;
  const char *name(unsigned index) const override;
  bool names_node(unsigned index, unsigned node, bool quiet) const override;

private:
  uint64_t field(unsigned index, unsigned offset, unsigned width) const;

  Byte_view v_;
  uint64_t records_;
  unsigned count_;
  Warning_sink invalid_nodes_;
  void *context_;
};
