// The firmware's device tree and ACPI tables, read for the platform choice under UEFI, the
// serial port and the PSCI conduit.  ACPI tables are little-endian byte layouts read byte by
// byte (they need not be aligned); the device tree goes through Dt.
#include "firmware_tables.h"

#include <string.h>

#include "dt.h"
#include "le_bytes.h"

namespace {

// Raspberry Pi SoCs as the device trees of these boards name them in the root compatible.
const char *const raspberry_pi_socs[] = {"brcm,bcm2837", "brcm,bcm2710", "brcm,bcm2711",
                                         "brcm,bcm2712"};
// The OEM ID of the ACPI tables of the community UEFI firmware for the Raspberry Pi.
const char raspberry_pi_acpi_oem[] = "RPIFDN";

// Interrupt controllers whose three-cell specifiers read (type, number, flags): type 0 is a
// shared peripheral interrupt (ID = number + 32), type 1 a private one (ID = number + 16).
const char *const gic_compatibles[] = {"arm,gic-v3", "arm,gic-400", "arm,cortex-a15-gic",
                                       "arm,cortex-a9-gic", "arm,cortex-a7-gic"};

const char *const pl011_compatibles[] = {"arm,pl011", "arm,sbsa-uart"};
const char *const ns16550_compatibles[] = {"ns16550a", "ns16550", "snps,dw-apb-uart"};

// Root system description pointer: "RSD PTR ", checksum over the first 20 bytes, OEM ID at 9,
// revision at 15, RSDT address at 16; from revision 2 the length at 20 and the XSDT at 24.
enum : unsigned {
  rsdp_oem_id = 9, rsdp_revision = 15, rsdp_rsdt = 16, rsdp_length = 20, rsdp_xsdt = 24,
  rsdp_v1_size = 20, rsdp_v2_min_size = 36,
};
// Every table starts with a 36-byte header: signature, length at 4.
enum : unsigned { acpi_header_size = 36, acpi_length = 4 };
// Tables longer than this are taken for garbage rather than summed.
enum : uint32_t { acpi_max_table = 1u << 20 };

// Serial Port Console Redirection table.
enum : unsigned {
  spcr_interface_type = 36, spcr_address_space = 40, spcr_register_width = 41,
  spcr_access_size = 43, spcr_address = 44, spcr_interrupt_type = 52, spcr_gsiv = 54,
  spcr_baud_rate = 58, spcr_min_size = 80,
};
enum : uint8_t {
  spcr_16550 = 0x00, spcr_16550_subset = 0x01, spcr_pl011 = 0x03, spcr_sbsa_32bit = 0x0D,
  spcr_sbsa = 0x0E, spcr_16550_gas = 0x12,
  spcr_interrupt_gic = 0x08, acpi_system_memory = 0,
};

// Fixed ACPI description table: ARM boot architecture flags.
enum : unsigned { fadt_arm_boot_flags = 129, fadt_arm_min_size = 131 };
enum : uint16_t { fadt_psci_compliant = 1, fadt_psci_use_hvc = 2 };

const uint8_t *at(uint64_t address) { return reinterpret_cast<const uint8_t *>(address); }

bool sums_to_zero(const uint8_t *p, uint32_t size)
{
  uint8_t sum = 0;
  for (uint32_t i = 0; i < size; ++i)
    sum = uint8_t(sum + p[i]);
  return sum == 0;
}

template <unsigned N>
bool compatible_with(Dt::Node node, const char *const (&names)[N])
{
  for (const char *name : names)
    if (node.stringlist_search("compatible", name))
      return true;
  return false;
}

uint32_t prop_u32(Dt::Node node, const char *name, uint32_t fallback)
{
  int cells = 0;
  const void *p = node.get_prop(name, &cells);
  return p && cells >= 1 ? uint32_t(read_cells(p, 1)) : fallback;
}

// The node's interrupt parent (its own or its nearest ancestor's "interrupt-parent").
Dt::Node interrupt_parent(Dt const &tree, Dt::Node node)
{
  for (Dt::Node n = node; n.is_valid(); n = n.is_root() ? Dt::Node(n.fdt, -1) : n.parent()) {
    int cells = 0;
    const void *p = n.get_prop("interrupt-parent", &cells);
    if (p && cells >= 1)
      return tree.node_by_phandle(unsigned(read_cells(p, 1)));
  }
  return Dt::Node(node.fdt, -1);
}

// The GIC interrupt ID of the node's first interrupt, 0xFFFF when it has none the loader can
// read.
uint16_t gic_interrupt(Dt const &tree, Dt::Node node)
{
  int cells = 0;
  const void *specifier = node.get_prop("interrupts", &cells);
  Dt::Node gic = interrupt_parent(tree, node);
  if (!specifier || cells < 3 || !gic.is_valid() || !compatible_with(gic, gic_compatibles)
      || prop_u32(gic, "#interrupt-cells", 0) != 3)
    return 0xFFFF;
  uint64_t type = read_cells(specifier, 1);
  uint64_t number = read_cells(static_cast<const uint32_t *>(specifier) + 1, 1);
  uint64_t id = type == 0 ? number + 32 : type == 1 ? number + 16 : 0xFFFF;
  return id < 0xFFFF ? uint16_t(id) : 0xFFFF;
}

// Decimal digits at s (the baud rate of a stdout-path's options); 0 when there are none.
uint32_t parse_baud(const char *s)
{
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9' && v < 100000000; ++s)
    v = v * 10 + unsigned(*s - '0');
  return uint32_t(v);
}

} // namespace

// ---- ACPI

uint32_t acpi_table_length(const uint8_t *table)
{
  return uint32_t(read_le(table + acpi_length, 4));
}

bool acpi_table_sound(const uint8_t *table)
{
  if (!table)
    return false;
  uint32_t length = acpi_table_length(table);
  return length >= acpi_header_size && length <= acpi_max_table && sums_to_zero(table, length);
}

const uint8_t *Acpi_tables::root_pointer() const
{
  const uint8_t *p = at(rsdp);
  if (!p || memcmp(p, "RSD PTR ", 8) != 0 || !sums_to_zero(p, rsdp_v1_size))
    return nullptr;
  if (p[rsdp_revision] >= 2) {
    uint32_t length = uint32_t(read_le(p + rsdp_length, 4));
    if (length < rsdp_v2_min_size || length > acpi_max_table || !sums_to_zero(p, length))
      return nullptr;
  }
  return p;
}

const char *Acpi_tables::oem_id() const
{
  const uint8_t *p = root_pointer();
  return p ? reinterpret_cast<const char *>(p + rsdp_oem_id) : nullptr;
}

const uint8_t *Acpi_tables::find(const char signature[4]) const
{
  const uint8_t *p = root_pointer();
  if (!p)
    return nullptr;
  bool extended = p[rsdp_revision] >= 2 && read_le(p + rsdp_xsdt, 8);
  const uint8_t *root = at(extended ? read_le(p + rsdp_xsdt, 8) : read_le(p + rsdp_rsdt, 4));
  if (!acpi_table_sound(root) || memcmp(root, extended ? "XSDT" : "RSDT", 4) != 0)
    return nullptr;
  unsigned const entry_size = extended ? 8 : 4;
  uint32_t const entries = (acpi_table_length(root) - acpi_header_size) / entry_size;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t *t = at(read_le(root + acpi_header_size + i * entry_size, entry_size));
    if (t && memcmp(t, signature, 4) == 0 && acpi_table_sound(t))
      return t;
  }
  return nullptr;
}

// ---- Platform choice

bool tables_describe_raspberry_pi(Dt const &tree, Acpi_tables const &acpi)
{
  if (tree.fdt && compatible_with(tree.node_by_path("/"), raspberry_pi_socs))
    return true;
  const char *oem = acpi.oem_id();
  return oem && memcmp(oem, raspberry_pi_acpi_oem, 6) == 0;
}

// ---- Serial port

Serial_port serial_from_dt(Dt const &tree)
{
  Serial_port port;
  if (!tree.fdt)
    return port;
  Dt::Node chosen = tree.node_by_path("/chosen");
  if (!chosen.is_valid())
    return port;
  const char *stdout_path = chosen.get_prop_str("stdout-path");
  if (!stdout_path)
    stdout_path = chosen.get_prop_str("linux,stdout-path");
  if (!stdout_path)
    return port;

  // "PATH-OR-ALIAS[:OPTIONS]", the options starting with the baud rate.
  char path[256];
  size_t len = 0;
  while (stdout_path[len] && stdout_path[len] != ':')
    ++len;
  if (len == 0 || len >= sizeof(path))
    return port;
  memcpy(path, stdout_path, len);
  path[len] = 0;
  uint32_t baud = stdout_path[len] == ':' ? parse_baud(stdout_path + len + 1) : 0;

  const char *node_path = path;
  if (path[0] != '/') {
    Dt::Node aliases = tree.node_by_path("/aliases");
    node_path = aliases.is_valid() ? aliases.get_prop_str(path) : nullptr;
    if (!node_path)
      return port;
  }
  Dt::Node node = tree.node_by_path(node_path);
  if (!node.is_valid() || !node.is_enabled())
    return port;

  Serial_port::Kind kind = compatible_with(node, pl011_compatibles)     ? Serial_port::Pl011
                           : compatible_with(node, ns16550_compatibles) ? Serial_port::Ns16550
                                                                        : Serial_port::None;
  Dt::Array_prop<2> reg;
  uint64_t base = 0;
  if (kind == Serial_port::None || !node.reg_prop(node.parent(), &reg)
      || !node.get_reg(node.parent(), reg, 0, &base, nullptr))
    return port;

  port.kind = kind;
  port.base = base;
  port.baud = baud ? baud : prop_u32(node, "current-speed", 0);
  port.irq = gic_interrupt(tree, node);
  if (kind == Serial_port::Ns16550) {
    port.reg_shift = uint8_t(prop_u32(node, "reg-shift", 0));
    port.base_baud = prop_u32(node, "clock-frequency", 0) / 16;
  }
  return port;
}

Serial_port serial_from_spcr(const uint8_t *spcr)
{
  Serial_port port;
  if (!acpi_table_sound(spcr) || memcmp(spcr, "SPCR", 4) != 0
      || acpi_table_length(spcr) < spcr_min_size || spcr[spcr_address_space] != acpi_system_memory)
    return port;
  uint64_t base = read_le(spcr + spcr_address, 8);
  if (!base)
    return port;

  switch (spcr[spcr_interface_type]) {
  case spcr_pl011:
  case spcr_sbsa_32bit:
  case spcr_sbsa:
    port.kind = Serial_port::Pl011;
    break;
  case spcr_16550:
  case spcr_16550_subset:
  case spcr_16550_gas:
    port.kind = Serial_port::Ns16550;
    // Registers 32 bits wide (or reached by 32-bit accesses) sit 4 bytes apart.
    port.reg_shift = spcr[spcr_register_width] == 32 || spcr[spcr_access_size] == 3 ? 2 : 0;
    break;
  default:
    return port;
  }
  port.base = base;
  if (spcr[spcr_interrupt_type] & spcr_interrupt_gic) {
    uint64_t gsiv = read_le(spcr + spcr_gsiv, 4);
    port.irq = gsiv < 0xFFFF ? uint16_t(gsiv) : 0xFFFF;
  }
  static const uint32_t bauds[] = {0, 0, 0, 9600, 19200, 0, 57600, 115200};
  uint8_t code = spcr[spcr_baud_rate];
  port.baud = code < sizeof(bauds) / sizeof(bauds[0]) ? bauds[code] : 0;
  return port;
}

// ---- PSCI

Psci_conduit psci_from_dt(Dt const &tree)
{
  if (!tree.fdt)
    return Psci_conduit::Unknown;
  Dt::Node psci = tree.node_by_path("/psci");
  const char *method = psci.is_valid() && psci.is_enabled() ? psci.get_prop_str("method") : nullptr;
  if (!method)
    return Psci_conduit::Unknown;
  if (strcmp(method, "smc") == 0)
    return Psci_conduit::Smc;
  if (strcmp(method, "hvc") == 0)
    return Psci_conduit::Hvc;
  return Psci_conduit::Unknown;
}

Psci_conduit psci_from_fadt(const uint8_t *fadt)
{
  if (!acpi_table_sound(fadt) || memcmp(fadt, "FACP", 4) != 0
      || acpi_table_length(fadt) < fadt_arm_min_size)
    return Psci_conduit::Unknown;
  uint16_t flags = uint16_t(read_le(fadt + fadt_arm_boot_flags, 2));
  if (!(flags & fadt_psci_compliant))
    return Psci_conduit::Unknown;
  return flags & fadt_psci_use_hvc ? Psci_conduit::Hvc : Psci_conduit::Smc;
}
