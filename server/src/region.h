#pragma once
// Regions: the loader's one record of which memory exists and which is taken.
#include <stdint.h>

struct Region
{
  // The names are printed padded to six characters (see type_print_name).
  enum Type : uint8_t { Gap = 0, Kern, Tessel, Boot, Root, Arch, Ram, Info };
  // Sub-types, which the kernel info page's memory descriptors carry: the firmware's ACPI
  // memory (Arch), reclaimable or non-volatile; the video information block (Root); the Root
  // regions the root task owns: its binary's segments, the packed modules and the module info
  // block.
  enum : int16_t {
    acpi_reclaim_sub_type = 3, acpi_nvs_sub_type = 4, vbe_sub_type = 6, root_task_sub_type = 7,
  };

  Region() = default;
  // [begin, end], end inclusive; asserts "_begin <= _end".
  Region(uint64_t begin, uint64_t end, const char *name = nullptr, Type type = Gap,
         int16_t sub_type = 0, bool kip_flag = false);
  // [begin, begin + size - 1]; asserts "size > 0" and "_begin <= _end" (no wrap).
  static Region start_size(uint64_t begin, uint64_t size, const char *name = nullptr,
                           Type type = Gap, int16_t sub_type = 0, bool kip_flag = false);
  // A probe for searches: [begin, end], type Gap, no name.
  static Region probe(uint64_t begin, uint64_t end) { return Region(begin, end); }

  uint64_t begin() const { return _begin; }
  uint64_t end() const { return _end; }
  void begin(uint64_t v);   // asserts "_begin <= _end" afterwards
  void end(uint64_t v);     // asserts "_begin <= _end" afterwards
  uint64_t size() const { return _end - _begin + 1; }  // 0 means the whole 2^64 space
  bool invalid() const { return _begin == 0 && _end == 0; }
  bool overlaps(Region const &r) const { return _end >= r._begin && _begin <= r._end; }
  bool contains(Region const &r) const { return _begin <= r._begin && _end >= r._end; }
  void print() const;

  const char *name() const { return _name; }
  void name(const char *n) { _name = n; }
  Type type() const { return Type(_type); }
  uint8_t sub_type() const { return _sub_type; }
  void sub_type(int16_t s) { _sub_type = uint8_t(s); }
  bool kip_flag() const { return _kip_flag; }

  static const char *type_print_name(uint8_t type);

private:
  uint64_t _begin = 0, _end = 0;
  const char *_name = nullptr;
  uint8_t _type = Gap;
  uint8_t _sub_type = 0;
  bool _kip_flag = false;
};

class Region_list
{
public:
  static constexpr uint64_t none = ~0ull;

  void init(Region *storage, unsigned capacity, const char *name,
            uint64_t max_combined_size = none, uint64_t address_limit = none);

  void add(Region const &r, bool may_overlap = false);
  void add_nolimitcheck(Region const &r, bool may_overlap = false);
  void remove(unsigned position);
  // Removes every entry named name, in one pass.
  void remove_named(const char *name);
  // Adds the n regions region_of(0) ... region_of(n - 1), which follow one another in ascending
  // order without overlapping, as n calls of add_nolimitcheck would (one-byte regions are left
  // out as it leaves them out), in one pass over the list.
  template <typename F>
  void add_sorted_run(unsigned n, F region_of);
  void optimize();
  bool sub(Region const &r);
  Region *find(Region const &r);
  Region *contains(Region const &r);
  // Lowest address inside area where an aligned block of size bytes overlaps no entry; 0 if none.
  uint64_t find_free(Region const &area, uint64_t size, unsigned align_bits);
  void dump();
  // The RAM list's own print format; with_total adds the "Total RAM" line.
  void dump_ram(bool with_total);
  // First entry overlapping r whose name is not module_region_name (module data does not count).
  Region *find_conflict(Region const &r);
  // Reports that r, to be added, overlaps the entry taken, dumps the list and panics.
  [[noreturn]] void overlap_panic(Region const &r, Region const &taken);

  Region *begin() { return _storage; }
  Region *end() { return _storage + _count; }
  unsigned count() const { return _count; }
  unsigned capacity() const { return _capacity; }
  const char *name() const { return _name; }
  uint64_t combined_size() const { return _combined_size; }
  uint64_t max_combined_size() const { return _max_combined_size; }
  uint64_t address_limit() const { return _address_limit; }

private:
  // Where add_nolimitcheck puts a region beginning at begin.
  unsigned insert_position(uint64_t begin) const;
  // Makes room for n entries from first to last (optimizing the list when it is too full; the
  // overlap panic of add_nolimitcheck when an entry lies between) and answers where.
  unsigned open_gap(Region const &first, Region const &last, unsigned n);
  // Puts r into the room open_gap made.
  void fill_gap(unsigned at, Region const &r);

  Region *_storage = nullptr;
  unsigned _capacity = 0;
  unsigned _count = 0;
  const char *_name = nullptr;
  uint64_t _max_combined_size = none;
  uint64_t _address_limit = none;
  uint64_t _combined_size = 0;
};

template <typename F>
void Region_list::add_sorted_run(unsigned n, F region_of)
{
  unsigned kept = 0, first = n, last = 0;
  for (unsigned k = 0; k < n; ++k)
    if (region_of(k).begin() != region_of(k).end()) {
      ++kept;
      first = first < n ? first : k;
      last = k;
    }
  if (!kept)
    return;
  unsigned at = open_gap(region_of(first), region_of(last), kept);
  for (unsigned k = first; k <= last; ++k) {
    Region const r = region_of(k);
    if (r.begin() != r.end())
      fill_gap(at++, r);
  }
}

// The last (at most) 56 characters of the first word of name (up to its first blank), as
// region and module names are shown.
void print_short_name(const char *name);

// The RAM list ("RAM", 32 entries) and the list of reserved ranges ("regions", 300 entries).
extern Region_list ram_list;
extern Region_list regions_list;
enum : unsigned { ram_list_capacity = 32, regions_list_capacity = 300 };
// Static storage for the two lists; startup hands it to Region_list::init.
extern Region ram_list_storage[ram_list_capacity];
extern Region regions_list_storage[regions_list_capacity];

// Memory the loader is about to write.  A firmware that still runs must give the range up
// first; where it cannot, claim stops the boot with a message naming the range, its purpose and
// the firmware's use of it, or (must false) warns and answers false.  Under the raw entry no
// claimer is installed and every range may be written.
struct Memory_claimer
{
  virtual bool claim(uint64_t first, uint64_t last, const char *what, bool must) = 0;
};

struct Boot_memory
{
  Region_list *ram;
  Region_list *regions;
  Memory_claimer *claimer = nullptr;

  // [first, last] is about to be written for what (see Memory_claimer).
  bool claim(uint64_t first, uint64_t last, const char *what, bool must = true)
  {
    return !claimer || claimer->claim(first, last, what, must);
  }
  // Lowest suitable free address in RAM (never below 8); 0 when nothing fits.  node does not
  // change the result: the RAM of this system is not divided by node (any_node: for no node
  // in particular).
  enum : int { any_node = -1 };
  uint64_t find_free_ram(uint64_t size, uint64_t min_addr, uint64_t max_addr,
                         unsigned align_bits, int node);
};
extern Boot_memory boot_memory;

// The one ".Module" text whose identity (pointer) marks module regions.
extern const char module_region_name[];
