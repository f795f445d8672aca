// The identity map of the copy phase (see identity_map.h).  The tables start as device memory
// everywhere below the physical address limit; each normal range then replaces whole entries
// where it covers them and splits an entry into a next-level table where it covers only part.
#include "identity_map.h"

namespace Identity_map {

namespace {

constexpr unsigned shift_of(unsigned level) { return input_bits - 9 * level; }  // 30, 21, 12

bool is_table(uint64_t e, unsigned level) { return level < 3 && (e & 3) == desc_table; }

// Entries [first, end) of t: desc, desc + step, desc + 2 * step, ...  A plain run of stores,
// the descriptors' address fields counting up.
void fill(Table &t, unsigned first, unsigned end, uint64_t desc, uint64_t step)
{
  for (unsigned i = first; i < end; ++i, desc += step)
    t[i] = desc;
}

bool is_normal(uint64_t e)
{
  return (e & desc_valid) && ((e >> attr_index_shift) & 7) == Normal;
}

} // namespace

Table *Builder::new_table()
{
  return _used < _pool_size ? &_pool[_used++] : nullptr;
}

uint64_t Builder::leaf(uint64_t address, unsigned level, bool normal) const
{
  uint64_t e = address | desc_access_flag | (level == 3 ? desc_page : desc_block);
  if (normal)
    return e | uint64_t(Normal) << attr_index_shift | desc_inner_shareable;
  return e | uint64_t(Device) << attr_index_shift | _device_xn;
}

Table *Builder::split(uint64_t &e, unsigned level, uint64_t base, uint64_t size)
{
  Table *next = new_table();
  if (!next)
    return nullptr;
  fill(*next, 0, entries, leaf(base, level + 1, false), size / entries);
  e = reinterpret_cast<uint64_t>(next) | desc_table;
  return next;
}

bool Builder::map_normal(Table &t, unsigned level, uint64_t first, uint64_t last)
{
  unsigned const shift = shift_of(level);
  const uint64_t size = 1ull << shift;
  for (uint64_t base = first & ~(size - 1);;) {
    unsigned const i = unsigned(base >> shift) % entries;
    uint64_t const top = base + size - 1;
    if (base >= first && top <= last) {
      // This entry and every following one the range covers whole: one run of blocks.
      uint64_t const whole = (last - base + 1) >> shift;
      fill(t, i, i + unsigned(whole), leaf(base, level, true), size);
      base += whole << shift;
      if (base - 1 >= last)
        return true;
      continue;
    }
    uint64_t &e = t[i];
    if (!is_normal(e) || is_table(e, level)) {
      Table *next = is_table(e, level) ? reinterpret_cast<Table *>(e & desc_address_mask)
                                       : split(e, level, base, size);
      if (!next || !map_normal(*next, level + 1, base < first ? first : base,
                               top > last ? last : top))
        return false;
    }
    if (top >= last)
      return true;
    base += size;
  }
}

Table *Builder::build(const Range *normal, unsigned count)
{
  _used = 0;
  Table *root = new_table();
  if (!root)
    return nullptr;
  // Device blocks below the physical address limit, no entry above it.
  uint64_t const below_limit = (_pa_limit + (1ull << shift_of(1)) - 1) >> shift_of(1);
  unsigned const device = below_limit < entries ? unsigned(below_limit) : entries;
  fill(*root, 0, device, leaf(0, 1, false), 1ull << shift_of(1));
  fill(*root, device, entries, 0, 0);
  for (unsigned i = 0; i < count; ++i) {
    // Whole pages only: a partly covered page stays device memory.
    uint64_t first = (normal[i].first + page_size - 1) & ~(page_size - 1);
    if (first < normal[i].first)
      return nullptr;  // wraps: the range starts on the last page of the address space
    if (normal[i].last >= input_limit || normal[i].last >= _pa_limit)
      return nullptr;
    uint64_t end = (normal[i].last + 1) & ~(page_size - 1);
    if (end <= first)
      continue;
    if (!map_normal(*root, 1, first, end - 1))
      return nullptr;
  }
  return root;
}

} // namespace Identity_map
