#pragma once
// Empty RAM and regions lists for one test (the lists are global), and their contents in a
// form that compares and prints.
#include <stdint.h>
#include <ostream>
#include <string>
#include <vector>
#include "region.h"

// ram_limit: the RAM list's address limit, as -maxmem= sets it.
struct Fresh_region_lists
{
  explicit Fresh_region_lists(uint64_t ram_limit = Region_list::none) { reset(ram_limit); }
  ~Fresh_region_lists() { reset(); }
  static void reset(uint64_t ram_limit = Region_list::none)
  {
    ram_list.init(ram_list_storage, ram_list_capacity, "RAM", ram_limit);
    reset_regions();
  }
  // Only the regions list, the RAM list kept.
  static void reset_regions()
  {
    regions_list.init(regions_list_storage, regions_list_capacity, "regions");
  }
};

// [begin, end], end inclusive.
struct Region_entry
{
  uint64_t begin, end;
  std::string name;
  Region::Type type;
  bool operator==(Region_entry const &o) const
  {
    return begin == o.begin && end == o.end && name == o.name && type == o.type;
  }
};

inline std::ostream &operator<<(std::ostream &os, Region_entry const &r)
{
  return os << std::hex << "[0x" << r.begin << ", 0x" << r.end << "] " << r.name << " type "
            << std::dec << unsigned(r.type);
}

inline std::vector<Region_entry> entries(Region_list &list)
{
  std::vector<Region_entry> out;
  for (Region const &r : list)
    out.push_back({r.begin(), r.end(), r.name() ? r.name() : "", r.type()});
  return out;
}
