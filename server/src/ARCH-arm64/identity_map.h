#pragma once
// An identity map for the raw entry's copy phase: AArch64 stage 1 translation tables with the
// 4 KiB granule and 39-bit input addresses (a level 1 table of 1 GiB entries, level 2 tables of
// 2 MiB entries, level 3 tables of 4 KiB pages).  The ranges given become normal write-back
// memory; every other address below the physical address limit is Device-nGnRnE and
// execute-never, which is how the processor sees all memory with the MMU off.  Addresses at or
// above the limit have no entry.
#include <stdint.h>

namespace Identity_map {

constexpr unsigned entries = 512;
constexpr unsigned input_bits = 39;               // TCR T0SZ = 64 - input_bits
constexpr uint64_t input_limit = 1ull << input_bits;
constexpr uint64_t page_size = 4096;

// MAIR: attribute 0 Device-nGnRnE, attribute 1 normal memory, inner and outer write-back
// non-transient with read and write allocation.
enum Attr_index : unsigned { Device = 0, Normal = 1 };
constexpr uint64_t mair = 0xffull << (8 * Normal) | 0x00ull << (8 * Device);

// Descriptor bits (Arm ARM D8.3, VMSAv8-64 translation table format).
constexpr uint64_t desc_valid = 1ull << 0;
constexpr uint64_t desc_table = 3ull;        // levels 1 and 2: next-level table
constexpr uint64_t desc_block = 1ull;        // levels 1 and 2: block
constexpr uint64_t desc_page = 3ull;         // level 3: page
constexpr unsigned attr_index_shift = 2;
constexpr uint64_t desc_inner_shareable = 3ull << 8;
constexpr uint64_t desc_access_flag = 1ull << 10;
constexpr uint64_t desc_address_mask = 0x0000fffffffff000ull;  // bits 47-12
// Execute-never: bit 54 (XN at EL2 and EL3, UXN at EL1), bit 53 (PXN at EL1; RES0 at EL2/EL3).
constexpr uint64_t desc_xn_el2 = 1ull << 54;
constexpr uint64_t desc_xn_el1 = 3ull << 53;

typedef uint64_t Table[entries];

// [first, last], both inclusive.
struct Range
{
  uint64_t first, last;
};

class Builder
{
public:
  // pool: tables the map may use (4 KiB aligned); pa_limit: one past the highest physical
  // address the processor can output; device_xn: the execute-never bits of device entries.
  Builder(Table *pool, unsigned pool_size, uint64_t pa_limit, uint64_t device_xn)
  : _pool(pool), _pool_size(pool_size), _pa_limit(pa_limit), _device_xn(device_xn)
  {}

  // Builds the map; each range is mapped normal for the whole pages it covers.  The root table
  // (level 1), or null when a range lies at or above the physical address limit or the input
  // address space, or when the tables of the pool do not suffice.
  Table *build(const Range *normal, unsigned count);
  unsigned tables_used() const { return _used; }

private:
  Table *new_table();
  // Makes device entry e of a level `level` table (covering `size` bytes) a table of smaller
  // device entries; null when the pool is empty.
  Table *split(uint64_t &e, unsigned level, uint64_t base, uint64_t size);
  bool map_normal(Table &t, unsigned level, uint64_t first, uint64_t last);
  uint64_t leaf(uint64_t address, unsigned level, bool normal) const;

  Table *_pool;
  unsigned _pool_size;
  unsigned _used = 0;
  uint64_t _pa_limit;
  uint64_t _device_xn;
};

} // namespace Identity_map
