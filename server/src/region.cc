// Regions and region lists: the loader's record of which memory exists (RAM list) and which of
// it is taken (regions list).  Lists are sorted arrays in static storage; every placement in the
// loader is a search for a gap between their entries.
#include "region.h"

#include <stdio.h>
#include <string.h>
#include "loader_stops.h"
#include "panic.h"

Region_list ram_list;
Region_list regions_list;
Region ram_list_storage[ram_list_capacity];
Region regions_list_storage[regions_list_capacity];
Boot_memory boot_memory = { &ram_list, &regions_list };
const char module_region_name[] = ".Module";

namespace {

constexpr uint64_t page_mask = 0xfff;

// Adds without wrapping: a sum beyond 64 bits stays at all ones, so a running total never falls.
uint64_t add_saturated(uint64_t a, uint64_t b)
{
  return a + b < a ? ~0ull : a + b;
}

// x rounded up to a multiple of align (a power of two); false when that is beyond 2^64 - 1.
bool round_up(uint64_t x, uint64_t align, uint64_t *out)
{
  uint64_t const mask = align - 1;
  if (x > ~0ull - mask)
    return false;
  *out = (x + mask) & ~mask;
  return true;
}

// The size of r shifted right: exact also for the whole 2^64 range, whose size() reads 0.
uint64_t size_shifted(Region const &r, unsigned shift)
{
  if (r.size() == 0)
    return 1ull << (64 - shift);
  return r.size() >> shift;
}

void print_bounds(Region const &r)
{
  if (r.size() == 0)  // the whole address space: 2^64 does not fit in 64 bits
    printf("  [%9llx, %9llx] {%9s}", (unsigned long long)r.begin(),
           (unsigned long long)r.end(), "10000000000000000");
  else
    printf("  [%9llx, %9llx] {%9llx}", (unsigned long long)r.begin(),
           (unsigned long long)r.end(), (unsigned long long)r.size());
}


// What a list's limit (limit bytes, of the kind what: "address" or "size") does to a region:
// drops it, or cuts it to end at new_end.
void print_dropped(const char *list, Region const &r, const char *what, uint64_t limit)
{
  printf("  Dropping '%s' region ", list);
  print_bounds(r);
  printf(" due to %lld MB %s limit\n", (long long)(limit >> 20), what);
}

void cut_to(const char *list, Region &r, uint64_t new_end, const char *what, uint64_t limit)
{
  printf("  Limiting '%s' region ", list);
  print_bounds(r);
  printf(" to ");
  r.end(new_end);
  print_bounds(r);
  printf(" due to %lld MB %s limit\n", (long long)(limit >> 20), what);
}

bool same_attributes(Region const &p, Region const &q)
{
  return q.type() == p.type() && q.sub_type() == p.sub_type() && q.name() == p.name()
         && q.kip_flag() == p.kip_flag();
}

// True when q begins on the same or on the next 4 KiB page as the one p ends on, that is
// q.begin rounded down to 4 KiB is not above p.end rounded up to 4 KiB (computed without
// rounding p.end up, which could pass the top of the address space).
bool on_touching_pages(Region const &p, Region const &q)
{
  uint64_t const q_page = q.begin() & ~page_mask;
  return q_page == 0 || q_page - (page_mask + 1) < p.end();
}

} // namespace

void print_short_name(const char *name)
{
  size_t len = 0;
  while (name[len] && name[len] != ' ')
    ++len;
  size_t const max = 56;
  size_t const skip = len > max ? len - max : 0;
  printf("%.*s", int(len - skip), name + skip);
}

// ---------------------------------------------------------------------------------- Region --

Region::Region(uint64_t begin, uint64_t end, const char *name, Type type, int16_t sub_type,
               bool kip_flag)
  : _begin(begin), _end(end), _name(name), _type(type), _sub_type(uint8_t(sub_type)),
    _kip_flag(kip_flag)
{
  WZ_ASSERT(_begin <= _end, "region");
}

Region Region::start_size(uint64_t begin, uint64_t size, const char *name, Type type,
                          int16_t sub_type, bool kip_flag)
{
  WZ_ASSERT(size > 0, "region");
  // A range that would wrap past the top of the address space is refused, never wrapped.
  uint64_t const end = begin + (size - 1);
  WZ_ASSERT_AT(end >= begin, "_begin <= _end", "region", __LINE__);
  return Region(begin, end, name, type, sub_type, kip_flag);
}

void Region::begin(uint64_t v)
{
  _begin = v;
  WZ_ASSERT(_begin <= _end, "region");
}

void Region::end(uint64_t v)
{
  _end = v;
  WZ_ASSERT(_begin <= _end, "region");
}

const char *Region::type_print_name(uint8_t type)
{
  static const char *const names[] = { "Gap   ", "Kern  ", "Tessel", "Boot  ",
                                       "Root  ", "Arch  ", "Ram   ", "Info  " };
  if (type >= sizeof(names) / sizeof(names[0]))
    return "?     ";
  return names[type];
}

void Region::print() const
{
  printf("  ");
  print_bounds(*this);
  printf(" %s ", type_print_name(_type));
  if (_name) {
    if (_name[0] == '.')
      printf("%s", _name + 1);
    else
      print_short_name(_name);
  }
  printf("\n");
}

// ----------------------------------------------------------------------------- Region_list --

void Region_list::init(Region *storage, unsigned capacity, const char *name,
                       uint64_t max_combined_size, uint64_t address_limit)
{
  _storage = storage;
  _capacity = capacity;
  _count = 0;
  _name = name;
  _max_combined_size = max_combined_size;
  _address_limit = address_limit;
  _combined_size = 0;
}

void Region_list::add_nolimitcheck(Region const &r, bool may_overlap)
{
  if (r.begin() == r.end())
    return;

  if (_count == _capacity) {
    optimize();
    if (_count == _capacity)
      panic("Bootstrap: %s: Region overflow\n", "add_nolimitcheck");
  }

  unsigned const pos = insert_position(r.begin());

  // The list is sorted, so the entry in front of which r goes is the only one r can overlap.
  if (pos < _count && !may_overlap && r.end() >= _storage[pos].begin())
    overlap_panic(r, _storage[pos]);

  memmove(_storage + pos + 1, _storage + pos, (_count - pos) * sizeof(Region));
  _storage[pos] = r;
  ++_count;
  // size() reads 0 for the whole 2^64 range, which no 64-bit total can hold.
  _combined_size = add_saturated(_combined_size, r.size() ? r.size() : ~0ull);
}

unsigned Region_list::insert_position(uint64_t begin) const
{
  // Behind the last entry when the new region begins above it, else before the first entry
  // that ends at or above the new region's begin.
  if (_count == 0 || begin > _storage[_count - 1].end())
    return _count;
  unsigned pos = 0;
  while (_storage[pos].end() < begin)
    ++pos;
  return pos;
}

unsigned Region_list::open_gap(Region const &first, Region const &last, unsigned n)
{
  if (_count + n > _capacity) {
    optimize();
    if (_count + n > _capacity)
      panic("Bootstrap: %s: Region overflow\n", "add_nolimitcheck");
  }
  unsigned const pos = insert_position(first.begin());
  if (pos < _count && last.end() >= _storage[pos].begin())
    overlap_panic(last, _storage[pos]);
  memmove(_storage + pos + n, _storage + pos, (_count - pos) * sizeof(Region));
  _count += n;
  return pos;
}

void Region_list::fill_gap(unsigned at, Region const &r)
{
  _storage[at] = r;
  _combined_size = add_saturated(_combined_size, r.size() ? r.size() : ~0ull);
}

void Region_list::remove_named(const char *name)
{
  unsigned kept = 0;
  for (unsigned i = 0; i < _count; ++i)
    if (_storage[i].name() != name)
      _storage[kept++] = _storage[i];
  _count = kept;
}

void Region_list::add(Region const &region, bool may_overlap)
{
  Region r = region;

  if (r.invalid()) {
    printf("  WARNING: trying to add invalid region to %s list.\n", _name);
    return;
  }

  if (_address_limit != none) {
    if (r.begin() >= _address_limit) {
      print_dropped(_name, r, "address", _address_limit);
      return;
    }
    if (r.end() >= _address_limit)
      cut_to(_name, r, _address_limit - 1, "address", _address_limit);
  }

  if (_max_combined_size != none) {
    if (_combined_size >= _max_combined_size) {
      print_dropped(_name, r, "size", _max_combined_size);
      return;
    }
    // Compared as "more than what is left" so that neither side can wrap; a size() of 0 is
    // the whole 2^64 range and always more.
    uint64_t const left = _max_combined_size - _combined_size;
    if (r.size() == 0 || r.size() > left)
      cut_to(_name, r, r.begin() + left - 1, "size", _max_combined_size);
  }

  add_nolimitcheck(r, may_overlap);
}

void Region_list::remove(unsigned position)
{
  WZ_ASSERT(position < _count, "region");
  memmove(_storage + position, _storage + position + 1,
          (_count - position - 1) * sizeof(Region));
  --_count;
}

void Region_list::optimize()
{
  unsigned i = 0;
  while (i + 1 < _count) {
    Region &p = _storage[i];
    Region const &q = _storage[i + 1];
    if (!same_attributes(p, q) || !on_touching_pages(p, q)) {
      ++i;
      continue;
    }
    // The merged entry covers both.  In a sorted list without overlaps this is q's end; where
    // overlapping insertions left q inside p, or q beginning below p, neither range is lost.
    uint64_t const begin = q.begin() < p.begin() ? q.begin() : p.begin();
    uint64_t const end = q.end() > p.end() ? q.end() : p.end();
    p = Region(begin, end, p.name(), p.type(), p.sub_type(), p.kip_flag());
    remove(i + 1);
  }
}

bool Region_list::sub(Region const &r)
{
  Region *p = contains(r);
  if (!p)
    return false;

  if (r.begin() == p->begin() && r.end() == p->end())
    remove(unsigned(p - _storage));
  else if (r.begin() == p->begin())
    p->begin(r.end() + 1);
  else if (r.end() == p->end())
    p->end(r.begin() - 1);
  else {
    Region upper = *p;
    upper.begin(r.end() + 1);
    p->end(r.begin() - 1);
    add(upper);
  }
  return true;
}

Region *Region_list::find(Region const &r)
{
  for (Region &e : *this)
    if (e.overlaps(r))
      return &e;
  return nullptr;
}

Region *Region_list::contains(Region const &r)
{
  for (Region &e : *this)
    if (e.contains(r))
      return &e;
  return nullptr;
}

Region *Region_list::find_conflict(Region const &r)
{
  for (Region &e : *this)
    if (e.overlaps(r) && e.name() != module_region_name)
      return &e;
  return nullptr;
}

uint64_t Region_list::find_free(Region const &area, uint64_t size, unsigned align_bits)
{
  uint64_t const align = 1ull << align_bits;
  uint64_t candidate;
  if (!round_up(area.begin(), align, &candidate))
    return 0;

  for (;;) {
    // No block beyond the area and none wrapping past the top of the address space.
    if (size == 0 || size - 1 > ~0ull - candidate)
      return 0;
    uint64_t const last = candidate + (size - 1);
    if (last > area.end())
      return 0;

    Region const *q = find(Region::probe(candidate, last));
    if (!q)
      return candidate;
    if (q->end() == ~0ull || !round_up(q->end() + 1, align, &candidate))
      return 0;
  }
}

void Region_list::overlap_panic(Region const &r, Region const &taken)
{
  printf("  New region for list %s:\t", _name);
  r.print();
  printf("  overlaps with:         \t");
  taken.print();
  dump();
  panic(stop_region_overlap);
}

void Region_list::dump()
{
  printf("Regions of list '%s'\n", _name);
  // Address order without reordering the list: each step prints the entry that comes next by
  // (begin, place in the list), so that entries sharing a begin are each printed once, in list
  // order, and every entry is printed exactly once.
  Region const *prev = nullptr;
  for (unsigned n = 0; n < _count; ++n) {
    Region const *pick = nullptr;
    for (Region const &e : *this) {
      bool after = !prev || e.begin() > prev->begin() || (e.begin() == prev->begin() && &e > prev);
      if (after && (!pick || e.begin() < pick->begin()))
        pick = &e;
    }
    pick->print();
    prev = pick;
  }
}
void Region_list::dump_ram(bool with_total)
{
  uint64_t total_mb = 0;
  uint64_t low_bytes = 0;  // the parts below 1 MiB, carried so that the total stays exact
  for (Region const &r : *this) {
    printf("  RAM: %016llx - %016llx: %lldkB\n", (unsigned long long)r.begin(),
           (unsigned long long)r.end(), (long long)size_shifted(r, 10));
    total_mb += size_shifted(r, 20);
    low_bytes += r.size() & ((1ull << 20) - 1);
  }
  if (with_total)
    printf("  Total RAM: %lldMB\n", (long long)(total_mb + (low_bytes >> 20)));
}

// ----------------------------------------------------------------------------- Boot_memory --

uint64_t Boot_memory::find_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                                    unsigned align_bits, int node)
{
  uint64_t lower = min_addr < 8 ? 8 : min_addr;
  for (Region const &r : *ram) {
    if (lower >= r.end() || max_addr <= r.begin())
      continue;
    if (r.begin() > lower)
      lower = r.begin();
    uint64_t const top = max_addr < r.end() ? max_addr : r.end();
    if (lower > top)  // min_addr above max_addr: no area in this entry
      continue;
    Region const area(lower, top, "ram for modules");
    uint64_t const found = regions->find_free(area, size, align_bits);
    if (found)
      return found;
  }
  return 0;
}
