// The UEFI platform against a fake firmware: which platform the firmware's tables choose, the
// serial port and PSCI conduit taken from a device tree or from ACPI tables, the firmware's
// memory as regions, and the hand-over to the kernel (firmware left, then the serial port).
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <string.h>
#include <string>
#include <vector>

#include "console.h"
#include "dtb_fixture.h"
#include "efi_fake.h"
#include "efi_services.h"
#include "fake_cpu.h"
#include "firmware_tables.h"
#include "fresh_region_lists.h"
#include "image_info_fake.h"
#include "kernel_uart_fill.h"
#include "le_put.h"
#include "mailbox.h"
#include "mailbox_fake.h"
#include "platform_rpi5.h"
#include "platform_uefi.h"
#include "psci.h"
#include "region.h"
#include "test_platform.h"
#include "uart_efi.h"

extern std::vector<uint64_t> psci_calls;
extern std::vector<uint64_t> psci_hvc_calls;

namespace {

constexpr EFI_GUID dtb_guid = EFI_DTB_TABLE_GUID;

// efi.init makes the firmware console the loader's: the console the test found is put back.
struct Console_kept
{
  Uart *saved = stdout_uart();
  ~Console_kept() { set_stdout_uart(saved); }
};

// ---- ACPI tables built in memory, with lengths and checksums filled in.

struct Acpi_image
{
  std::vector<std::vector<uint8_t>> tables;   // XSDT entries, in order
  std::vector<uint8_t> xsdt, rsdp;
  std::string oem = "BOCHS ";
  bool break_rsdp_checksum = false;

  static void seal(std::vector<uint8_t> &t, unsigned checksum_at, size_t length)
  {
    t[checksum_at] = 0;
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
      sum = uint8_t(sum + t[i]);
    t[checksum_at] = uint8_t(-sum);
  }
  // A table of size bytes with the signature; its fields are set with put_le.
  std::vector<uint8_t> &table(const char *signature, size_t size)
  {
    tables.emplace_back(size, 0);
    memcpy(tables.back().data(), signature, 4);
    return tables.back();
  }
  // Seals every table, builds XSDT and RSDP; returns the RSDP's address.
  uint64_t build()
  {
    for (auto &t : tables) {
      put_le(t, 4, 4, t.size());
      memcpy(t.data() + 10, oem.data(), 6);
      seal(t, 9, t.size());
    }
    xsdt.assign(36 + 8 * tables.size(), 0);
    memcpy(xsdt.data(), "XSDT", 4);
    put_le(xsdt, 4, 4, xsdt.size());
    for (size_t i = 0; i < tables.size(); ++i)
      put_le(xsdt, 36 + 8 * i, 8, uintptr_t(tables[i].data()));
    seal(xsdt, 9, xsdt.size());
    rsdp.assign(36, 0);
    memcpy(rsdp.data(), "RSD PTR ", 8);
    memcpy(rsdp.data() + 9, oem.data(), 6);
    rsdp[15] = 2;
    put_le(rsdp, 20, 4, 36);
    put_le(rsdp, 24, 8, uintptr_t(xsdt.data()));
    seal(rsdp, 8, 20);
    seal(rsdp, 32, 36);
    if (break_rsdp_checksum)
      rsdp[8] ^= 1;
    return uintptr_t(rsdp.data());
  }
};

// An SPCR of revision 2 (80 bytes) for the interface type, base, GIC interrupt and baud code.
std::vector<uint8_t> &spcr(Acpi_image &acpi, uint8_t interface, uint64_t base, uint32_t gsiv,
                           uint8_t baud_code, uint8_t register_width = 8)
{
  std::vector<uint8_t> &t = acpi.table("SPCR", 80);
  t[36] = interface;
  t[40] = 0;                 // system memory
  t[41] = register_width;
  t[43] = register_width == 32 ? 3 : 1;
  put_le(t, 44, 8, base);
  t[52] = 0x08;              // GIC interrupt
  put_le(t, 54, 4, gsiv);
  t[58] = baud_code;
  return t;
}

std::vector<uint8_t> &fadt(Acpi_image &acpi, uint16_t arm_boot_flags, size_t size = 276)
{
  std::vector<uint8_t> &t = acpi.table("FACP", size);
  if (size >= 131)
    put_le(t, 129, 2, arm_boot_flags);
  return t;
}

Dt tree_of(Dtb_fixture const *f)
{
  Dt dt;
  if (f)
    dt.init(f->blob());
  return dt;
}

// ---------------------------------------------------------------------- platform choice --

TEST(Uefi_platform_choice, FirmwareTablesDecideWhetherTheMachineIsARaspberryPi)
{
  Dtb_fixture virt("uefi_virt"), rpi4("uefi_rpi4"), board("uefi_16550");
  Acpi_image plain, rpi, rpi_broken;
  rpi.oem = rpi_broken.oem = "RPIFDN";
  rpi_broken.break_rsdp_checksum = true;
  uint64_t plain_rsdp = plain.build(), rpi_rsdp = rpi.build(), broken_rsdp = rpi_broken.build();

  struct Case
  {
    const char *what;
    Dtb_fixture const *tree;
    uint64_t rsdp;
    bool raspberry_pi;
  } cases[] = {
    {"no tables at all", nullptr, 0, false},
    {"virt device tree", &virt, 0, false},
    {"another board's tree", &board, 0, false},
    {"Raspberry Pi 4 tree (brcm,bcm2711)", &rpi4, 0, true},
    {"ACPI of another firmware", nullptr, plain_rsdp, false},
    {"ACPI of the Raspberry Pi firmware", nullptr, rpi_rsdp, true},
    {"Raspberry Pi OEM ID in a root pointer that fails its checksum", nullptr, broken_rsdp, false},
    {"Pi tree next to other ACPI tables", &rpi4, plain_rsdp, true},
  };
  for (Case const &c : cases) {
    Dt dt = tree_of(c.tree);
    EXPECT_EQ(tables_describe_raspberry_pi(dt, Acpi_tables(c.rsdp)), c.raspberry_pi) << c.what;
  }
}

TEST(Uefi_platform_choice, ProbeAcceptsOnlyUnderUefiAndOnlyWithoutRaspberryPiTables)
{
  Console_kept console;
  efi = Efi_services();
  Platform_uefi platform;
  EXPECT_FALSE(platform.probe());   // raw entry
  {
    Efi_fake fw;
    fw.init_efi();
    EXPECT_TRUE(platform.probe());
  }
  {
    Dtb_fixture rpi4("uefi_rpi4");
    Efi_fake fw;
    fw.add_config_table(dtb_guid, rpi4.addr());
    fw.init_efi();
    EXPECT_EQ(efi.fdt, rpi4.blob());
    EXPECT_FALSE(platform.probe());
  }
  efi = Efi_services();
}

// ------------------------------------------------------------------ serial port and PSCI --

TEST(Uefi_serial, ConsolePortFromTheDeviceTree)
{
  Dtb_fixture virt("uefi_virt"), board("uefi_16550"), rpi4("uefi_rpi4");
  struct Case
  {
    const char *what;
    Dtb_fixture const *tree;
    Serial_port::Kind kind;
    uint64_t base;
    uint32_t base_baud, baud;
    uint16_t irq;
    uint8_t shift;
  } cases[] = {
    // Alias with options; SPI 1 is interrupt ID 33.
    {"virt PL011", &virt, Serial_port::Pl011, 0x09000000, 0, 115200, 33, 0},
    // Full path, bus translation, PPI 13 is ID 29, baud from current-speed, clock / 16.
    {"16550 on a bus", &board, Serial_port::Ns16550, 0x1c28000, 1500000, 1500000, 29, 2},
    {"tree without /chosen", &rpi4, Serial_port::None, 0, 0, 0, 0xFFFF, 0},
    {"no tree", nullptr, Serial_port::None, 0, 0, 0, 0xFFFF, 0},
  };
  for (Case const &c : cases) {
    Serial_port p = serial_from_dt(tree_of(c.tree));
    EXPECT_EQ(p.kind, c.kind) << c.what;
    EXPECT_EQ(p.base, c.base) << c.what;
    EXPECT_EQ(p.base_baud, c.base_baud) << c.what;
    EXPECT_EQ(p.baud, c.baud) << c.what;
    EXPECT_EQ(p.irq, c.irq) << c.what;
    EXPECT_EQ(p.reg_shift, c.shift) << c.what;
  }
  EXPECT_EQ(psci_from_dt(tree_of(&virt)), Psci_conduit::Smc);
  EXPECT_EQ(psci_from_dt(tree_of(&board)), Psci_conduit::Hvc);
  EXPECT_EQ(psci_from_dt(tree_of(&rpi4)), Psci_conduit::Unknown);
}

TEST(Uefi_serial, ConsolePortFromTheSpcrTable)
{
  struct Case
  {
    const char *what;
    uint8_t interface, baud_code, width;
    bool io_space, break_checksum;
    Serial_port::Kind kind;
    uint32_t baud;
    uint8_t shift;
  } cases[] = {
    {"PL011 at 115200", 0x03, 7, 8, false, false, Serial_port::Pl011, 115200, 0},
    {"SBSA generic UART, baud as is", 0x0E, 0, 32, false, false, Serial_port::Pl011, 0, 0},
    {"16550 with 32-bit registers at 9600", 0x00, 3, 32, false, false, Serial_port::Ns16550,
     9600, 2},
    {"16550 with byte registers", 0x12, 6, 8, false, false, Serial_port::Ns16550, 57600, 0},
    {"an interface the loader has no driver for", 0x05, 7, 8, false, false, Serial_port::None, 0,
     0},
    {"registers in I/O space", 0x03, 7, 8, true, false, Serial_port::None, 0, 0},
    {"table failing its checksum", 0x03, 7, 8, false, true, Serial_port::None, 0, 0},
  };
  for (Case const &c : cases) {
    Acpi_image acpi;
    std::vector<uint8_t> &t = spcr(acpi, c.interface, 0x09000000, 33, c.baud_code, c.width);
    if (c.io_space)
      t[40] = 1;
    acpi.build();
    if (c.break_checksum)
      t[60] ^= 1;
    Serial_port p = serial_from_spcr(t.data());
    EXPECT_EQ(p.kind, c.kind) << c.what;
    if (c.kind == Serial_port::None)
      continue;
    EXPECT_EQ(p.base, 0x09000000u) << c.what;
    EXPECT_EQ(p.irq, 33u) << c.what;
    EXPECT_EQ(p.baud, c.baud) << c.what;
    EXPECT_EQ(p.reg_shift, c.shift) << c.what;
  }
}

TEST(Uefi_serial, PsciConduitFromTheFadtAndTablesFoundThroughTheXsdt)
{
  struct Case
  {
    uint16_t flags;
    size_t size;
    Psci_conduit conduit;
  } cases[] = {
    {0x1, 276, Psci_conduit::Smc},
    {0x3, 276, Psci_conduit::Hvc},
    {0x2, 276, Psci_conduit::Unknown},   // HVC without PSCI compliance
    {0x3, 120, Psci_conduit::Unknown},   // an FADT too old to carry the ARM flags
  };
  for (Case const &c : cases) {
    Acpi_image acpi;
    spcr(acpi, 0x03, 0x09000000, 33, 7);
    fadt(acpi, c.flags, c.size);
    Acpi_tables tables(acpi.build());
    EXPECT_EQ(psci_from_fadt(tables.find("FACP")), c.conduit) << c.flags << " " << c.size;
    EXPECT_EQ(tables.find("SPCR"), acpi.tables[0].data());
    EXPECT_EQ(tables.find("APIC"), nullptr);
  }
}

// The ACPI tables are identified within their lengths, each bound from both sides: the
// Raspberry Pi OEM ID by all six characters; the root pointer's length from 36 bytes (revision
// 2) and no more than 1 MiB; a table from its 36-byte header to 1 MiB; the XSDT's last entry read
// and nothing behind its length.
TEST(Uefi_acpi, TablesAreIdentifiedWithinTheirLengthsOnBothSides)
{
  auto reseal_rsdp = [](Acpi_image &a) { Acpi_image::seal(a.rsdp, 8, 20); Acpi_image::seal(a.rsdp, 32, a.rsdp.size()); };
  struct Case
  {
    const char *what;
    std::function<void(Acpi_image &)> change;   // after build: what is changed is resealed
    bool raspberry_pi;                          // the OEM ID read
    bool spcr_found, last_found;                // find("SPCR"), find of the XSDT's last entry
  } const cases[] = {
    {"as built", [](Acpi_image &) {}, true, true, true},
    {"OEM ID differing in its last character", [&](Acpi_image &a) { a.rsdp[14] = 'M'; reseal_rsdp(a); },
     false, true, true},
    {"OEM ID differing in its first character", [&](Acpi_image &a) { a.rsdp[9] = 'Q'; reseal_rsdp(a); },
     false, true, true},
    {"root pointer of revision 2, length 35", [&](Acpi_image &a) { put_le(a.rsdp, 20, 4, 35); reseal_rsdp(a); },
     false, false, false},
    {"root pointer of 1 MiB", [&](Acpi_image &a) {
       a.rsdp.resize(1 << 20); put_le(a.rsdp, 20, 4, 1 << 20); reseal_rsdp(a); }, true, true, true},
    {"root pointer of 1 MiB and a byte", [&](Acpi_image &a) {
       a.rsdp.resize((1 << 20) + 1); put_le(a.rsdp, 20, 4, (1 << 20) + 1); reseal_rsdp(a); }, false, false, false},
    {"root pointer's extended checksum off", nullptr, false, false, false},
    {"SPCR of its header alone", [](Acpi_image &a) {
       put_le(a.tables[0], 4, 4, 36); Acpi_image::seal(a.tables[0], 9, 36); }, true, true, true},
    {"SPCR a byte shorter than a header", [](Acpi_image &a) {
       put_le(a.tables[0], 4, 4, 35); Acpi_image::seal(a.tables[0], 9, 35); }, true, false, true},
    {"SPCR of 1 MiB", [](Acpi_image &a) {
       a.tables[0].resize(1 << 20); put_le(a.tables[0], 4, 4, 1 << 20); Acpi_image::seal(a.tables[0], 9, 1 << 20); },
     true, true, true},
    {"SPCR of 1 MiB and a byte", [](Acpi_image &a) {
       a.tables[0].resize((1 << 20) + 1); put_le(a.tables[0], 4, 4, (1 << 20) + 1);
       Acpi_image::seal(a.tables[0], 9, (1 << 20) + 1); }, true, false, true},
    {"XSDT a byte short of its last entry", [](Acpi_image &a) {
       put_le(a.xsdt, 4, 4, a.xsdt.size() - 1); Acpi_image::seal(a.xsdt, 9, a.xsdt.size() - 1); },
     true, true, false},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Acpi_image acpi;
    acpi.oem = "RPIFDN";
    spcr(acpi, 0x03, 0x09000000, 33, 7);
    acpi.table("APIC", 44);
    acpi.table("GTDT", 96);
    acpi.build();
    if (c.change)
      c.change(acpi);
    // The tables moved when resized: the XSDT and root pointer point at them again.
    auto le32 = [](std::vector<uint8_t> const &v, size_t at) {
      return uint32_t(v[at] | v[at + 1] << 8 | v[at + 2] << 16 | uint32_t(v[at + 3]) << 24);
    };
    for (size_t i = 0; i < acpi.tables.size(); ++i)
      put_le(acpi.xsdt, 36 + 8 * i, 8, uintptr_t(acpi.tables[i].data()));
    Acpi_image::seal(acpi.xsdt, 9, le32(acpi.xsdt, 4));
    put_le(acpi.rsdp, 24, 8, uintptr_t(acpi.xsdt.data()));
    Acpi_image::seal(acpi.rsdp, 32, std::min<size_t>(le32(acpi.rsdp, 20), acpi.rsdp.size()));
    if (!c.change)
      acpi.rsdp[35] ^= 1;
    Acpi_tables tables(uintptr_t(acpi.rsdp.data()));
    Dt none;
    EXPECT_EQ(tables_describe_raspberry_pi(none, tables), c.raspberry_pi);
    EXPECT_EQ(tables.find("SPCR") != nullptr, c.spcr_found);
    EXPECT_EQ(tables.find("GTDT") != nullptr, c.last_found);
  }
}

// -------------------------------------------------------------- the firmware's memory --

class Uefi_memory_test : public testing::Test
{
protected:
  Console_kept console;
  Fresh_region_lists lists;
  Efi_fake fw;

  void SetUp() override
  {
    efi = Efi_services();
    // The loader's image lies inside the firmware's loader-code range at 0x48100000.
    fake_image_info.base = 0x48101000;
    fake_image_info.image_end = 0x48103800;
    fw.add_descriptor(7, 0x40000000, 0x8000);    // free
    fw.add_descriptor(1, 0x48100000, 0x10);      // loader code: the loader itself
    fw.add_descriptor(4, 0x48110000, 0x20);      // boot services data (the firmware's stack)
    fw.add_descriptor(3, 0x48130000, 0x10);      // boot services code
    fw.add_descriptor(6, 0x48140000, 0x10);      // runtime services data
    fw.add_descriptor(9, 0x48150000, 0x1);       // ACPI reclaimable
    fw.add_descriptor(11, 0x9000000, 0x1);       // memory-mapped I/O
    fw.add_descriptor(0, 0x0, 0x1);              // reserved
    fw.add_descriptor(14, 0x50000000, 0x1);      // persistent memory
    fw.add_descriptor(0x70000000, 0x50001000, 0x1);  // an OEM type
    fw.init_efi();
  }
  void TearDown() override
  {
    fake_image_info = Fake_image_info();
    efi = Efi_services();
  }

  std::string regions()
  {
    std::string out;
    char line[120];
    for (Region const &r : regions_list) {
      snprintf(line, sizeof line, "%lx-%lx %s %d/%d\n", (unsigned long)r.begin(),
               (unsigned long)r.end(), r.name(), r.type(), r.sub_type());
      out += line;
    }
    return out;
  }
};

TEST_F(Uefi_memory_test, FirmwareLeftBeforeTheKernel_BootServicesMemoryIsTakenOnlyForTheBoot)
{
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Given_up_at_exit);
  // Boot (3) entries get no memory descriptor; Arch (5) ones are reserved for the kernel.  The
  // ACPI range is import_memory_map's; free memory and device space are left alone.
  EXPECT_EQ(regions(), "0-fff .uefi_reserved 5/0\n"
                       "48100000-48100fff .uefi_loader 3/0\n"
                       "48104000-4810ffff .uefi_loader 3/0\n"
                       "48110000-4812ffff .uefi_bs_data 3/0\n"
                       "48130000-4813ffff .uefi_bs_code 3/0\n"
                       "48140000-4814ffff .uefi_rt_data 5/0\n"
                       "50000000-50000fff .uefi_pmem 5/0\n"
                       "50001000-50001fff .uefi_other 5/0\n");
}

TEST_F(Uefi_memory_test, FirmwareKeptWhileTheKernelRuns_AllItUsesStaysReserved)
{
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Kept_while_kernel_runs);
  EXPECT_EQ(regions(), "0-fff .uefi_reserved 5/0\n"
                       "48100000-48100fff .uefi_loader 5/0\n"
                       "48104000-4810ffff .uefi_loader 5/0\n"
                       "48110000-4812ffff .uefi_bs_data 5/0\n"
                       "48130000-4813ffff .uefi_bs_code 5/0\n"
                       "48140000-4814ffff .uefi_rt_data 5/0\n"
                       "48150000-48150fff .ACPI 5/3\n"
                       "50000000-50000fff .uefi_pmem 5/0\n"
                       "50001000-50001fff .uefi_other 5/0\n");
  // Under the raw entry nothing is asked.
  efi = Efi_services();
  Fresh_region_lists::reset_regions();
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Kept_while_kernel_runs);
  EXPECT_EQ(regions_list.count(), 0u);
}

TEST_F(Uefi_memory_test, ClaimFailureNamesTheFirmwaresUse)
{
  fw.allocate_status = {EFI_NOT_FOUND};
  fw.keys.push_back({EFI_SUCCESS, {0, 'y'}});
  Test_platform_scope platform;
  std::string out = run_to_exit([] { boot_memory.claim(0x4811f000, 0x48120fff, "kernel.elf"); });
  EXPECT_NE(out.find("UEFI: cannot claim [4811f000, 48120fff] for kernel.elf: the firmware has "
                     "4811f000 as boot services data\n"),
            std::string::npos)
    << out;

  // A range that begins in free memory: the message names its first page the firmware uses.
  fw.allocate_status = {EFI_NOT_FOUND};
  out = capture_stdout([] {
    EXPECT_FALSE(boot_memory.claim(0x47fff000, 0x48100fff, "the memory preset", false));
  });
  EXPECT_EQ(out, "  WARNING: UEFI: [47fff000, 48100fff] not claimed for the memory preset: the "
                 "firmware has 48100000 as loader code\n");
}

// -------------------------------------------------------------------------- hand-over --

// The UEFI platform with the serial port's registers in a host page, and a reboot that ends
// the exit path for the test.
class Hosted_uefi_platform : public Platform_uefi
{
public:
  alignas(4096) uint8_t page[4096] = {};
  uint64_t to_virt(uint64_t a) override { return reinterpret_cast<uintptr_t>(page) + (a & 0xFFF); }
  [[noreturn]] void reboot() override { throw Rebooted{last_exit_code}; }
};

TEST(Uefi_platform, KernelUartFromTheTablesAndTheKernelEnteredAfterTheFirmwareIsLeft)
{
  efi = Efi_services();
  memset(kernel_uart, 0, sizeof(kernel_uart));
  kernel_uart_flags = 0;
  Uart *saved = stdout_uart();
  Dtb_fixture virt("uefi_virt");
  {
    Efi_fake fw;
    fw.add_config_table(dtb_guid, virt.addr());
    fw.init_efi();
    Hosted_uefi_platform platform;
    Platform_arm *saved_platform = current_platform;
    current_platform = &platform;
    platform.init();

    // The kernel is told about the tree's PL011; the firmware console stays the loader's.
    Kernel_uart_values k = get_kernel_uart();
    EXPECT_EQ(k.base_address, 0x09000000u);
    EXPECT_EQ(k.baud, 115200u);
    EXPECT_EQ(k.irq, 33u);
    EXPECT_EQ(k.reg_shift, 0u);
    EXPECT_EQ(kernel_uart_flags & 0x700000u, 0x700000u);  // UART record filled, interrupt valid
    EXPECT_EQ(platform.psci, Psci_conduit::Smc);
    EXPECT_EQ(stdout_uart(), &efi_console);

    // ".fdt" is the firmware's tree.
    Internal_module_list modules;
    capture_stdout([&] { platform.attach_dt(modules); });
    ASSERT_EQ(modules.count, 1u);
    EXPECT_EQ(modules.head, &platform.fdt_module);

    // The serial port is the firmware's until its boot services end: at ExitBootServices the
    // firmware console is still the loader's and the port's registers are untouched.
    std::vector<Uart *> console_at_exit;
    bool port_touched_before_exit = false;
    fw.on_exit = [&] {
      console_at_exit.push_back(stdout_uart());
      for (uint8_t b : platform.page)
        port_touched_before_exit |= b != 0;
    };
    fake_cpu.entered.clear();
    fake_clean_caches_calls = fake_mask_interrupts_calls = 0;
    std::string out = run_to_exit([&] { platform.start_kernel(0x40000000); });
    EXPECT_EQ(console_at_exit, std::vector<Uart *>{&efi_console});
    EXPECT_FALSE(port_touched_before_exit);
    EXPECT_EQ(fw.exit_calls.size(), 1u);
    EXPECT_EQ(fake_mask_interrupts_calls, 1u);
    EXPECT_EQ(fake_clean_caches_calls, 1u);
    EXPECT_EQ(fake_cpu.entered, std::vector<uint64_t>{0x40000000});
    EXPECT_NE(stdout_uart(), &efi_console);
    EXPECT_NE(stdout_uart(), nullptr);
    EXPECT_NE(out.find("  UEFI boot services ended, console on the pl011 at 9000000\n"),
              std::string::npos) << out;
    current_platform = saved_platform;
  }
  set_stdout_uart(saved);
  efi = Efi_services();
}

TEST(Uefi_platform, ResetThroughTheFirmwareWhileItRunsThenThroughPsci)
{
  Console_kept console;
  efi = Efi_services();
  Efi_fake fw;
  fw.init_efi();
  Platform_uefi platform;
  psci_calls.clear();
  psci_hvc_calls.clear();

  platform.psci = Psci_conduit::Hvc;
  EXPECT_STREQ(platform.reset(), "PSCI SYSTEM_RESET returned: stopped.");
  EXPECT_EQ(fw.resets, std::vector<EFI_RESET_TYPE>{EfiResetCold});
  // ResetSystem returned (a firmware that cannot reset): PSCI is tried next.
  EXPECT_EQ(psci_hvc_calls, std::vector<uint64_t>{psci_system_reset});

  efi.boot_services_ended = true;
  platform.psci = Psci_conduit::Smc;
  platform.reset();
  EXPECT_EQ(fw.resets.size(), 1u);
  EXPECT_EQ(psci_calls, std::vector<uint64_t>{psci_system_reset});

  platform.psci = Psci_conduit::Unknown;
  EXPECT_STREQ(platform.reset(), "No reset method known for this machine: stopped.");
  EXPECT_EQ(psci_calls.size() + psci_hvc_calls.size(), 2u);
  efi = Efi_services();
}

// ------------------------------------------------------------------------- the mailbox --

// A mailbox nobody answers: status always empty, or a stream of answers for other messages.
class Silent_mailbox : public Register_block
{
public:
  bool chatter = false;
  mutable unsigned long reads = 0;
  uint8_t read8(unsigned long) const override { return 0; }
  uint16_t read16(unsigned long) const override { return 0; }
  uint32_t read32(unsigned long reg) const override
  {
    ++reads;
    if (reg == mbox0_status)
      return chatter ? 0u : uint32_t(mbox_status_empty);
    return 0x1234;
  }
  void write8(unsigned long, uint8_t) const override {}
  void write16(unsigned long, uint16_t) const override {}
  void write32(unsigned long, uint32_t) const override {}
  unsigned long addr(unsigned long reg) const override { return reg; }
  void delay() const override {}
};

TEST(Mailbox_wait, AMailboxThatDoesNotAnswerEndsTheWaitWithAMessage)
{
  for (bool chatter : {false, true}) {
    Silent_mailbox mailbox;
    mailbox.chatter = chatter;
    bool ok = true;
    std::string out = capture_stdout([&] {
      run_on_low_stack([&] {
        Mbox_request request(0xFE000000, mbox_tag_arm_memory);
        ok = mbox_call(request, mailbox);
      });
    });
    EXPECT_FALSE(ok) << chatter;
    EXPECT_EQ(out, "VideoCore mailbox does not answer\n") << chatter;
    EXPECT_LE(mailbox.reads, mbox_wait_reads + 1) << chatter;
    EXPECT_GE(mailbox.reads, mbox_wait_reads - 1) << chatter;
  }
}

} // namespace

namespace {

TEST(Uefi_platform_choice, RaspberryPi5UnderUefiTakesItsTreeFromTheConfigurationTable)
{
  Console_kept console;
  efi = Efi_services();
  Dtb_fixture tree("dt_rpi5");
  Platform_rpi5 rpi5;
  {
    Efi_fake fw;
    fw.init_efi();
    EXPECT_EQ(rpi5.boot_dt_address(), 0u);   // a firmware without a tree
  }
  {
    Efi_fake fw;
    fw.add_config_table(dtb_guid, tree.addr());
    fw.init_efi();
    EXPECT_EQ(rpi5.boot_dt_address(), tree.addr());
  }
  efi = Efi_services();
}

} // namespace

namespace {

// Both sides of the stack's range, [entry sp - 128 KiB, the page above sp's page], against the
// free RAM [0x40000000, 0x47ffffff] of the map: a free page just outside either end is not
// claimed, one just inside is, and only it.
TEST_F(Uefi_memory_test, StackRangeBoundsOnBothSides)
{
  struct Case { uint64_t sp; uint64_t first, last; } const cases[] = {
    {0x48020000, 0, 0},                         // 128 KiB below: 0x48000000, free ends below
    {0x4801ffff, 0x47fff000, 0x47ffffff},       // the free range's last page
    {0x3fffe000, 0, 0},                         // the page above: 0x3ffff000, free starts above
    {0x3ffff000, 0x40000000, 0x40000fff},       // the free range's first page
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.sp);
    Fresh_region_lists::reset();
    fw.allocations.clear();
    efi.entry_sp = c.sp;
    capture_stdout([] { efi.reserve_firmware_memory(Efi_services::Firmware_memory::Given_up_at_exit); });
    if (!c.last) {
      EXPECT_EQ(regions().find(".uefi_stack"), std::string::npos) << regions();
      EXPECT_TRUE(fw.allocations.empty());
      continue;
    }
    char want[64];
    snprintf(want, sizeof want, "%lx-%lx .uefi_stack 3/0\n", (unsigned long)c.first, (unsigned long)c.last);
    EXPECT_NE(regions().find(want), std::string::npos) << regions();
    ASSERT_EQ(fw.allocations.size(), 1u);
    EXPECT_EQ(fw.allocations[0].address, c.first);
    EXPECT_EQ(fw.allocations[0].pages, (c.last + 1 - c.first) / 4096);
  }
}

TEST_F(Uefi_memory_test, StackTheMapCallsFreeIsClaimedAndKeptForTheBoot)
{
  // A stack reported as boot services data needs nothing more.
  efi.entry_sp = 0x4812f800;
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Given_up_at_exit);
  EXPECT_EQ(regions().find(".uefi_stack"), std::string::npos);
  EXPECT_TRUE(fw.allocations.empty());

  // One whose lower part the map calls free: that part, down to 128 KiB below the entry's
  // stack pointer, is claimed and reserved for the boot.
  Fresh_region_lists::reset();
  efi.entry_sp = 0x48010800;
  std::string out = capture_stdout(
    [] { efi.reserve_firmware_memory(Efi_services::Firmware_memory::Given_up_at_exit); });
  EXPECT_EQ(out, "  UEFI: the firmware's map reports the loader's stack [47ff0000, 47ffffff] "
                 "free: kept\n");
  EXPECT_NE(regions().find("47ff0000-47ffffff .uefi_stack 3/0\n"), std::string::npos)
    << regions();
  ASSERT_EQ(fw.allocations.size(), 1u);
  EXPECT_EQ(fw.allocations[0].address, 0x47ff0000u);
  EXPECT_EQ(fw.allocations[0].pages, 16u);
}

} // namespace
