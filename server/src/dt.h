#pragma once
// Read access to the flattened device tree the firmware hands over: typed access to nodes and
// properties with the conventions the loader depends on (enabled status, valid strings, cell
// counts, reg entries translated through ranges into CPU addresses), and the three jobs the
// boot needs from the tree: RAM and reserved ranges as regions, the CPUs' release address,
// and a hex dump.  libfdt parses the blob; only the calls named in dt.cc are made.
#include <stddef.h>
#include <stdint.h>
#include "assert_sites.h"

// Value of n big-endian 32-bit cells, most significant first (cells may lie unaligned).  Only
// 64 bits are kept: with more than two cells a message is printed and the last two remain.
uint64_t read_cells(const void *cells, unsigned n);

class Dt
{
public:
  // A view of a property that is a table with N columns of cell_size[i] cells each.
  template <unsigned N>
  struct Array_prop
  {
    const uint32_t *data = nullptr;   // first big-endian cell (read byte-wise)
    unsigned len = 0;                 // property length in cells
    unsigned cell_size[N] = {};
    unsigned elem_size = 0;           // cells per element: the sum of cell_size

    // Views the len_cells cells at cells as a table with the given column widths.
    void init(const void *cells, unsigned len_cells, const unsigned (&sizes)[N])
    {
      data = static_cast<const uint32_t *>(cells);
      len = len_cells;
      elem_size = 0;
      for (unsigned c = 0; c < N; ++c)
        elem_size += cell_size[c] = sizes[c];
    }

    unsigned elements() const { return elem_size ? len / elem_size : 0; }

    // Column cell of element element.
    template <typename T = unsigned long long>
    T get(unsigned element, unsigned cell) const
    {
      // The assertion messages name this function in one spelling, whichever compiler built it.
      static_assert(N == 2 || N == 3, "only the reg and ranges shapes are named");
      const char *function =
        N == 2 ? "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
                 "[with T = long long unsigned int; unsigned int N = 2]"
               : "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
                 "[with T = long long unsigned int; unsigned int N = 3]";
      if (!(cell < N))
        assert_fail_at(assert_site::dt_cell_index, function);
      if (!(element < elements()))
        assert_fail_at(assert_site::dt_element_index, function);
      unsigned pos = element * elem_size;
      for (unsigned c = 0; c < cell; ++c)
        pos += cell_size[c];
      return T(read_cells(data + pos, cell_size[cell]));
    }
  };

  // A node handle: never owns anything; a negative offset means "not found" or a library error.
  struct Node
  {
    const void *fdt;
    int offset;

    Node(const void *f, int o) : fdt(f), offset(o) {}
    bool is_valid() const { return offset >= 0; }
    bool is_root() const { return offset == 0; }

    // Prints "DT[name]: " (or "DT[/]: ", "DT[@offset]: ") and the formatted text.
    void info(const char *fmt, ...) const WZ_PRINTF(2, 3);

    // The node's name with its unit address, null when it cannot be read.
    const char *name() const;
    Node parent() const;
    Node first_subnode() const;
    Node next_sibling() const;

    // The property's value or null; *len_cells receives its length in whole cells.
    const void *get_prop(const char *prop, int *len_cells = nullptr) const;
    // The value as a NUL-terminated string, null when absent or not a valid string.
    const char *get_prop_str(const char *prop) const;
    bool is_enabled() const;
    bool stringlist_search(const char *prop, const char *text) const;
    // #address-cells and #size-cells of this node; false (with a message) unless both <= 2.
    bool get_cells(unsigned *address_cells, unsigned *size_cells) const;
    // Fills reg as this node's "reg" with the cell counts of parent; true when the length is
    // a whole number of entries.
    bool reg_prop(Node parent, Array_prop<2> *reg) const;
    // Entry i of reg translated to a CPU address; outputs untouched on failure.
    bool get_reg(Node parent, Array_prop<2> const &reg, unsigned i, uint64_t *address,
                 uint64_t *size) const;
    // Translates a range of this bus node's children through every "ranges" up to the root.
    bool translate(uint64_t *address, uint64_t *size) const;
  };

  // The blob; null while no valid tree is known.
  const void *fdt = nullptr;

  // Takes the blob (null changes nothing); drops it with a message if its header is bad.
  void init(const void *blob);
  // Stops the boot when there is no tree.
  void check_for_dt() const;

  Node node_by_path(const char *path) const;
  Node node_by_phandle(unsigned phandle) const;
  Node node_by_compatible(const char *compatible) const;

  // Adds the memory nodes' RAM to ram_list, /reserved-memory and the blob to regions_list.
  void setup_memory() const;
  // The one spin-table release address of the CPUs; all ones when there is none.
  uint64_t cpu_release_addr() const;
  // The blob's bytes in hex.
  void dump() const;
  // The blob's header field totalsize.
  uint32_t total_size() const;

  // Prints "DT: " and the formatted text.
  static void info(const char *fmt, ...) WZ_PRINTF(1, 2);

  static constexpr uint64_t no_release_addr = ~0ull;
};
