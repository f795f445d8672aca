// Device-tree access.  libfdt calls made here, and nowhere else in the loader:
// fdt_check_header, fdt_strerror, fdt_path_offset, fdt_node_offset_by_phandle,
// fdt_node_offset_by_compatible, fdt_getprop_namelen, fdt_get_name, fdt_parent_offset,
// fdt_first_subnode, fdt_next_subnode, fdt_node_offset_by_prop_value, fdt_stringlist_search,
// fdt_address_cells, fdt_size_cells.
#include "dt.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <libfdt.h>

#include "region.h"

namespace {

// Big-endian 32-bit value at p, read byte by byte: the blob may sit at any address and
// unaligned loads fault with the MMU off.
uint32_t load_be32(const void *p)
{
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Skips an entry that cannot become a region: empty, or running past the top of the address
// space (a region needs a size above 0 and a first address not above its last).
bool region_fits(Dt::Node const &node, unsigned entry, uint64_t address, uint64_t size)
{
  if (size == 0) {
    node.info("Skipping reg entry %u: size 0.\n", entry);
    return false;
  }
  if (address + (size - 1) < address) {
    node.info("Skipping reg entry %u: 0x%llx + 0x%llx passes the end of the address space.\n",
              entry, (unsigned long long)address, (unsigned long long)size);
    return false;
  }
  return true;
}

// The library's text for an error code.  Some library versions check the blob's alignment
// but have no text for that code.
const char *fdt_error_text(int err)
{
  if (err == -FDT_ERR_ALIGNMENT)
    return "FDT_ERR_ALIGNMENT";
  return fdt_strerror(err);
}

// Header fields (big-endian words) that the structure walk below needs.
enum : unsigned { hdr_totalsize = 4, hdr_off_dt_struct = 8, hdr_version = 20, hdr_size_dt_struct = 36 };

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// The library trusts the lengths inside the structure block: a property length that wraps its
// walk back onto the same property makes every later search loop for ever.  So the block is
// walked once here: every token, node name and property value must lie inside it, and it must
// end with the end token.  0, or -FDT_ERR_BADSTRUCTURE.
int check_structure(const void *blob)
{
  const uint8_t *b = static_cast<const uint8_t *>(blob);
  uint64_t const version = load_be32(b + hdr_version);
  uint64_t const start = load_be32(b + hdr_off_dt_struct);
  // Before version 17 the header has no block size: the block may run to the blob's end.
  uint64_t const end = version >= 17 ? start + load_be32(b + hdr_size_dt_struct)
                                     : load_be32(b + hdr_totalsize);
  for (uint64_t off = start; end >= 4 && off <= end - 4;) {
    uint32_t const tag = load_be32(b + off);
    off += 4;
    switch (tag) {
    case FDT_BEGIN_NODE: {
      const void *nul = memchr(b + off, 0, size_t(end - off));
      if (!nul)
        return -FDT_ERR_BADSTRUCTURE;
      off = align4(uint64_t(static_cast<const uint8_t *>(nul) - b) + 1);
      break;
    }
    case FDT_END_NODE:
    case FDT_NOP:
      break;
    case FDT_PROP: {
      if (end - off < 8)
        return -FDT_ERR_BADSTRUCTURE;
      uint64_t const len = load_be32(b + off);
      off += 8;
      // Old trees align values of 8 bytes or more to 8, as the library reads them.
      if (version < 16 && len >= 8 && (off - start) % 8)
        off += 4;
      if (off > end || len > end - off)
        return -FDT_ERR_BADSTRUCTURE;
      off = align4(off + len);
      break;
    }
    case FDT_END:
      return 0;
    default:
      return -FDT_ERR_BADSTRUCTURE;
    }
  }
  return -FDT_ERR_BADSTRUCTURE;
}

bool overlaps_known_ram(Region const &r)
{
  for (Region const &known : ram_list)
    if (known.type() == r.type() && known.overlaps(r))
      return true;
  return false;
}

} // namespace

uint64_t read_cells(const void *cells, unsigned n)
{
  const uint8_t *p = static_cast<const uint8_t *>(cells);
  uint64_t value = 0;
  for (unsigned i = 0; i < n; ++i)
    value = (value << 32) | load_be32(p + 4 * i);
  if (n * 4 > sizeof(value))
    Dt::info("Cell size %zu larger than provided storage type %zu!\n", size_t(n) * 4,
             sizeof(value));
  return value;
}

// ---- Dt

void Dt::info(const char *fmt, ...)
{
  printf("DT: ");
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

void Dt::init(const void *blob)
{
  if (!blob)
    return;
  fdt = blob;
  int err = fdt_check_header(fdt);
  if (!err)
    err = check_structure(fdt);
  if (err) {
    fdt = nullptr;
    info("FDT sanity check failed: %s (%d)\n", fdt_error_text(err), err);
  }
}

void Dt::check_for_dt() const
{
  if (!fdt)
    panic("This platform needs a device tree, please provide one.");
}

Dt::Node Dt::node_by_path(const char *path) const
{
  return Node(fdt, fdt_path_offset(fdt, path));
}

Dt::Node Dt::node_by_phandle(unsigned phandle) const
{
  return Node(fdt, fdt_node_offset_by_phandle(fdt, phandle));
}

Dt::Node Dt::node_by_compatible(const char *compatible) const
{
  return Node(fdt, fdt_node_offset_by_compatible(fdt, -1, compatible));
}

uint32_t Dt::total_size() const
{
  return load_be32(static_cast<const uint8_t *>(fdt) + 4);
}

void Dt::setup_memory() const
{
  // RAM: every enabled node whose device_type is exactly "memory".
  static const char memory[] = "memory";
  for (int off = fdt_node_offset_by_prop_value(fdt, -1, "device_type", memory, sizeof(memory));
       off >= 0;
       off = fdt_node_offset_by_prop_value(fdt, off, "device_type", memory, sizeof(memory))) {
    Node node(fdt, off);
    if (!node.is_enabled())
      continue;
    Node parent = node.parent();
    Array_prop<2> reg;
    if (!node.reg_prop(parent, &reg))
      continue;
    for (unsigned i = 0; i < reg.elements(); ++i) {
      uint64_t address, size;
      if (!node.get_reg(parent, reg, i, &address, &size) || !region_fits(node, i, address, size))
        continue;
      Region r = Region::start_size(address, size, ".ram", Region::Ram);
      // The firmware may describe one bank twice; the first description wins.
      if (!overlaps_known_ram(r))
        ram_list.add(r, false);
    }
  }

  // Reserved memory: each enabled child's reg entries, named after the child node.
  Node reserved = node_by_path("/reserved-memory");
  if (reserved.is_valid()) {
    for (Node child = reserved.first_subnode(); child.is_valid(); child = child.next_sibling()) {
      if (!child.is_enabled())
        continue;
      const char *name = child.name();
      if (!name)
        name = ".reserved";
      Array_prop<2> reg;
      if (!child.reg_prop(reserved, &reg))
        continue;
      for (unsigned i = 0; i < reg.elements(); ++i) {
        uint64_t address, size;
        if (child.get_reg(reserved, reg, i, &address, &size)
            && region_fits(child, i, address, size))
          regions_list.add(Region::start_size(address, size, name, Region::Arch), false);
      }
    }
  }

  // The blob itself: the reserved-memory region names point into it.
  regions_list.add(Region::start_size(reinterpret_cast<uintptr_t>(fdt), total_size(), ".dtb",
                                      Region::Root),
                   false);
}

uint64_t Dt::cpu_release_addr() const
{
  Node cpus = node_by_path("/cpus");
  if (!cpus.is_valid())
    return no_release_addr;

  uint64_t result = no_release_addr;
  for (Node cpu = cpus.first_subnode(); cpu.is_valid(); cpu = cpu.next_sibling()) {
    const char *type = cpu.get_prop_str("device_type");
    if (!type || strcmp(type, "cpu") != 0)
      continue;
    if (!cpu.stringlist_search("enable-method", "spin-table"))
      break;
    int cells;
    const void *prop = cpu.get_prop("cpu-release-addr", &cells);
    if (prop) {
      uint64_t v = read_cells(prop, unsigned(cells));
      if (result == no_release_addr) {
        result = v;
        continue;
      }
      if (v == result)
        continue;
    } else if (result == no_release_addr) {
      continue;
    }
    cpu.info("Sorry: Target uses core-specific CPU release addresses, but only one currently "
             "supported.\n");
  }
  return result;
}

void Dt::dump() const
{
  info("Dumping device tree:\n");
  const uint8_t *p = static_cast<const uint8_t *>(fdt);
  uint32_t size = total_size();
  for (uint32_t i = 0; i < size; ++i)
    printf("%02x ", p[i]);
  printf("\n");
}

// ---- Dt::Node

void Dt::Node::info(const char *fmt, ...) const
{
  if (is_root()) {
    printf("DT[%s]: ", "/");
  } else {
    const char *n = name();
    if (n)
      printf("DT[%s]: ", n);
    else
      printf("DT[@%d]: ", offset);
  }
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
}

const char *Dt::Node::name() const
{
  return fdt_get_name(fdt, offset, nullptr);
}

Dt::Node Dt::Node::parent() const
{
  return Node(fdt, fdt_parent_offset(fdt, offset));
}

Dt::Node Dt::Node::first_subnode() const
{
  return Node(fdt, fdt_first_subnode(fdt, offset));
}

Dt::Node Dt::Node::next_sibling() const
{
  return Node(fdt, fdt_next_subnode(fdt, offset));
}

const void *Dt::Node::get_prop(const char *prop, int *len_cells) const
{
  int len_bytes = 0;
  const void *value = fdt_getprop_namelen(fdt, offset, prop, int(strlen(prop)), &len_bytes);
  if (value && len_cells)
    *len_cells = len_bytes / 4;
  return value;
}

const char *Dt::Node::get_prop_str(const char *prop) const
{
  int len = 0;
  const char *value =
    static_cast<const char *>(fdt_getprop_namelen(fdt, offset, prop, int(strlen(prop)), &len));
  if (!value)
    return nullptr;
  if (len <= 0 || !memchr(value, 0, size_t(len))) {
    info("Property '%s' does not hold a valid string.", prop);
    return nullptr;
  }
  return value;
}

bool Dt::Node::is_enabled() const
{
  const char *status = get_prop_str("status");
  return !status || !strcmp(status, "ok") || !strcmp(status, "okay");
}

bool Dt::Node::stringlist_search(const char *prop, const char *text) const
{
  return fdt_stringlist_search(fdt, offset, prop, text) >= 0;
}

bool Dt::Node::get_cells(unsigned *address_cells, unsigned *size_cells) const
{
  int ac = fdt_address_cells(fdt, offset);
  int sc = fdt_size_cells(fdt, offset);
  if (unsigned(ac) > 2 || unsigned(sc) > 2) {
    info("Unsupported value for address/size cells: %d/%d\n", ac, sc);
    return false;
  }
  *address_cells = unsigned(ac);
  *size_cells = unsigned(sc);
  return true;
}

bool Dt::Node::reg_prop(Node parent, Array_prop<2> *reg) const
{
  if (!parent.is_valid())
    return false;
  unsigned ac, sc;
  if (!parent.get_cells(&ac, &sc))
    return false;
  int len;
  const void *data = get_prop("reg", &len);
  if (!data)
    return false;
  reg->init(data, unsigned(len), {ac, sc});
  return reg->len % reg->elem_size == 0;
}

bool Dt::Node::get_reg(Node parent, Array_prop<2> const &reg, unsigned i, uint64_t *address,
                       uint64_t *size) const
{
  if (i >= reg.elements())
    return false;
  uint64_t a = reg.get(i, 0);
  uint64_t s = reg.get(i, 1);
  if (!parent.translate(&a, &s))
    return false;
  if (address)
    *address = a;
  if (size)
    *size = s;
  return true;
}

bool Dt::Node::translate(uint64_t *address, uint64_t *size) const
{
  // Bus by bus up to the root, in a loop: the tree's depth is the blob's choice, and the loader's
  // stack is small.
  for (Node bus = *this;;) {
    if (bus.is_root())
      return true;

    unsigned child_ac, child_sc;
    if (!bus.get_cells(&child_ac, &child_sc))
      return false;
    Node up = bus.parent();
    unsigned parent_ac, parent_sc;
    if (!up.get_cells(&parent_ac, &parent_sc))
      return false;

    int len;
    const void *data = bus.get_prop("ranges", &len);
    if (!data)
      return false;
    Array_prop<3> ranges;
    ranges.init(data, unsigned(len), {child_ac, parent_ac, child_sc});
    if (ranges.len % ranges.elem_size) {
      bus.info("Unexpected ranges property size.\n");
      return false;
    }
    // An empty ranges maps the children one to one; the buses above are not consulted.
    if (ranges.len < ranges.elem_size)
      return true;

    bool mapped = false;
    for (unsigned e = 0; e < ranges.elements() && !mapped; ++e) {
      uint64_t child = ranges.get(e, 0);
      uint64_t parent_addr = ranges.get(e, 1);
      uint64_t length = ranges.get(e, 2);
      // child <= address and address + size <= child + length, without wrapping around.
      if (*address < child)
        continue;
      uint64_t offset = *address - child;
      if (offset > length || *size > length - offset)
        continue;
      *address = parent_addr + offset;
      mapped = true;
    }
    if (!mapped)
      return false;
    bus = up;
  }
}
