// The identity map of the copy phase (see identity_map.h).  The tables start as device memory
// everywhere below the physical address limit; each normal range then replaces whole entries
// where it covers them and splits an entry into a next-level table where it covers only part.
#include "identity_map.h"

namespace Identity_map {

namespace {

constexpr unsigned shift_of(unsigned level) { return input_bits - 9 * level; }  // 30, 21, 12

bool is_table(uint64_t e, unsigned level) { return level < 3 && (e & 3) == desc_table; }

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
  uint64_t part = size / entries;
  for (unsigned i = 0; i < entries; ++i)
    (*next)[i] = leaf(base + i * part, level + 1, false);
  e = reinterpret_cast<uint64_t>(next) | desc_table;
  return next;
}

bool Builder::map_normal(Table &t, unsigned level, uint64_t first, uint64_t last)
{
  const uint64_t size = 1ull << shift_of(level);
  for (uint64_t base = first & ~(size - 1);; base += size) {
    uint64_t &e = t[(base >> shift_of(level)) % entries];
    uint64_t top = base + size - 1;
    uint64_t lo = base < first ? first : base;
    uint64_t hi = top > last ? last : top;
    if (lo == base && hi == top) {
      e = leaf(base, level, true);
    } else if (!is_normal(e) || is_table(e, level)) {
      Table *next = is_table(e, level) ? reinterpret_cast<Table *>(e & desc_address_mask)
                                       : split(e, level, base, size);
      if (!next || !map_normal(*next, level + 1, lo, hi))
        return false;
    }
    if (top >= last)
      return true;
  }
}

Table *Builder::build(const Range *normal, unsigned count)
{
  _used = 0;
  Table *root = new_table();
  if (!root)
    return nullptr;
  for (unsigned i = 0; i < entries; ++i) {
    uint64_t base = uint64_t(i) << shift_of(1);
    (*root)[i] = base < _pa_limit ? leaf(base, 1, false) : 0;
  }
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
