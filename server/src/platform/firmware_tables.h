#pragma once
// What a UEFI firmware's own tables say about the machine: its device tree and its ACPI
// tables (both found through the system table's configuration table), read for the three
// questions the loader asks under the UEFI entry: is this a Raspberry Pi, where is the serial
// port, and how is PSCI reached.  Every table is checked (signature, length, checksum) before
// a field of it is read; a table that fails is treated as absent.
#include <stddef.h>
#include <stdint.h>

class Dt;

// The serial port a firmware describes.  base_baud and baud are 0 where the tables do not say
// (the port then keeps the firmware's line settings); irq is the GIC interrupt ID or 0xFFFF.
struct Serial_port
{
  enum Kind : uint8_t { None, Pl011, Ns16550 };
  Kind kind = None;
  uint64_t base = 0;
  uint32_t base_baud = 0;
  uint32_t baud = 0;
  uint16_t irq = 0xFFFF;
  uint8_t reg_shift = 0;
};

enum class Psci_conduit : uint8_t { Unknown, Smc, Hvc };

// ACPI tables reached from a root system description pointer.
class Acpi_tables
{
public:
  // rsdp: the root pointer's address, 0 for none.
  explicit Acpi_tables(uint64_t rsdp) : rsdp(rsdp) {}

  // The first table with this signature listed in the XSDT (or, for an ACPI 1.0 root
  // pointer, the RSDT) whose length and checksum are sound; null when there is none.
  const uint8_t *find(const char signature[4]) const;
  // The six-character OEM ID of the root pointer; null without a sound root pointer.
  const char *oem_id() const;

private:
  uint64_t rsdp;
  const uint8_t *root_pointer() const;
};

// Sound ACPI table header and body: at least 36 bytes, the bytes sum to 0 modulo 256.
bool acpi_table_sound(const uint8_t *table);
// Length field of an ACPI table header.
uint32_t acpi_table_length(const uint8_t *table);

// The device tree's root compatible names a Raspberry Pi SoC, or the ACPI tables carry the
// Raspberry Pi firmware's OEM ID.  tree may be null (no device tree), acpi may hold rsdp 0.
bool tables_describe_raspberry_pi(Dt const &tree, Acpi_tables const &acpi);

// The console port of /chosen (stdout-path, through /aliases where it names an alias).
Serial_port serial_from_dt(Dt const &tree);
// The port of the Serial Port Console Redirection table.
Serial_port serial_from_spcr(const uint8_t *spcr);

// The method of the /psci node; the ARM boot flags of the fixed ACPI description table.
Psci_conduit psci_from_dt(Dt const &tree);
Psci_conduit psci_from_fadt(const uint8_t *fadt);
