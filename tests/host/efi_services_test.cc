// The UEFI firmware services against a fake firmware: start-up and the ACPI root pointer, the
// memory map import, the graphics mode scan, the VBE block and the firmware exit.
#include <gtest/gtest.h>
#include <algorithm>
#include <deque>
#include <string.h>
#include <string>
#include <tuple>
#include <vector>

#include "boot_modules.h"
#include "console.h"
#include "efi_fake.h"
#include "efi_services.h"
#include "fake_cpu.h"
#include "fresh_region_lists.h"
#include "image_info_fake.h"
#include "mapped_ram.h"
#include "recording_uart.h"
#include "region.h"
#include "test_platform.h"
#include "uart_efi.h"

namespace {

constexpr EFI_GUID acpi20_guid = ACPI_20_TABLE_GUID;
constexpr EFI_GUID acpi10_guid = ACPI_TABLE_GUID;
constexpr EFI_GUID smbios_guid = SMBIOS_TABLE_GUID;

struct Entry
{
  uint64_t begin, end;
  std::string name;
  int type, sub_type;
  bool operator==(Entry const &o) const
  {
    return std::tie(begin, end, name, type, sub_type)
           == std::tie(o.begin, o.end, o.name, o.type, o.sub_type);
  }
  bool operator<(Entry const &o) const
  {
    return std::tie(begin, end, type) < std::tie(o.begin, o.end, o.type);
  }
};

std::ostream &operator<<(std::ostream &os, Entry const &e)
{
  return os << std::hex << "[0x" << e.begin << ", 0x" << e.end << "] " << e.name << std::dec
            << " type " << e.type << "/" << e.sub_type;
}

// The list's entries in address order (the order of equal-begin entries is the list's own).
std::vector<Entry> sorted_entries(Region_list &list)
{
  std::vector<Entry> out;
  for (Region const &r : list) {
    out.push_back({ r.begin(), r.end(), r.name() ? r.name() : "", r.type(), r.sub_type() });
    EXPECT_FALSE(r.kip_flag()) << out.back();
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the exit path printed in front of its key prompt.
std::string before_prompt(std::string const &out)
{
  return out.substr(0, out.find("\e[1mKey press reboots..."));
}

class Efi_services_test : public testing::Test
{
protected:
  Test_platform_scope platform;
  Uart *saved_console = nullptr;

  void SetUp() override
  {
    efi = Efi_services();
    efi_console.pending = 0;
    saved_console = stdout_uart();
    set_stdout_uart(nullptr);
    Fresh_region_lists::reset();
    fake_clean_caches_calls = 0;
    fake_mask_interrupts_calls = 0;
  }
  void TearDown() override
  {
    set_stdout_uart(saved_console);
    efi = Efi_services();
  }
};

// ---------------------------------------------------------------------------------- init --

TEST_F(Efi_services_test, InitPrintsBannerTakesFirmwareConsoleAndPrefersAcpi20)
{
  Efi_fake fw;
  // The 1.0 table first: the 2.0 table must win by its GUID, not by its place.
  fw.add_config_table(acpi10_guid, 0x3f000000);
  fw.add_config_table(acpi20_guid, 0x3f001000);

  std::string out = capture_stdout([&] { fw.init_efi(); });

  EXPECT_EQ(out, "");
  EXPECT_EQ(fw.printed, "EFI Wz::Bootstrap\n\rSecure Boot: off\n\r");
  EXPECT_EQ(fw.calls_before_init, 0u);
  EXPECT_EQ(fw.lib_image, fw.image);
  EXPECT_EQ(fw.lib_system_table, &fw.system_table);
  EXPECT_EQ(efi.image_handle, fw.image);
  EXPECT_EQ(efi.system_table, &fw.system_table);
  EXPECT_EQ(stdout_uart(), &efi_console);
  EXPECT_EQ(efi.rsdp, 0x3f001000u);
}

TEST_F(Efi_services_test, InitFallsBackToAcpi10AndReportsNoRsdp)
{
  struct Case
  {
    const char *what;
    std::vector<EFI_GUID> tables;
    uint64_t rsdp;
    const char *printed;
  } const cases[] = {
    { "1.0 only", { smbios_guid, acpi10_guid }, 0x3f000000, "EFI Wz::Bootstrap\n\rSecure Boot: off\n\r" },
    { "neither", { smbios_guid }, 0,
      "EFI Wz::Bootstrap\n\rSecure Boot: off\n\rNo RSDP found in EFI system table\n\r" },
    { "empty configuration table", {}, 0,
      "EFI Wz::Bootstrap\n\rSecure Boot: off\n\rNo RSDP found in EFI system table\n\r" },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    efi = Efi_services();
    efi.rsdp = 0x1234;   // must be overwritten when nothing is found
    Efi_fake fw;
    for (EFI_GUID const &g : c.tables)
      fw.add_config_table(g, 0x3f000000);
    fw.init_efi();
    EXPECT_EQ(efi.rsdp, c.rsdp);
    EXPECT_EQ(fw.printed, c.printed);
  }
}

// The Secure Boot line follows the banner and says what the firmware's SecureBoot and
// SetupMode variables (one byte each, EFI global variable GUID) say.
TEST_F(Efi_services_test, InitTellsWhetherSecureBootIsOn)
{
  EFI_GUID const global = EFI_GLOBAL_VARIABLE;
  EFI_GUID const other = smbios_guid;
  using V = Efi_fake::Variable;
  struct Case
  {
    const char *what;
    std::vector<V> variables;
    const char *line;
  } const cases[] = {
    { "no variables", {}, "Secure Boot: off" },
    { "enforced", { { u"SecureBoot", global, { 1 } }, { u"SetupMode", global, { 0 } } }, "Secure Boot: on" },
    { "both 0", { { u"SecureBoot", global, { 0 } }, { u"SetupMode", global, { 0 } } }, "Secure Boot: off" },
    { "no platform key yet", { { u"SecureBoot", global, { 0 } }, { u"SetupMode", global, { 1 } } },
      "Secure Boot: setup mode" },
    { "SecureBoot of another vendor", { { u"SecureBoot", other, { 1 } } }, "Secure Boot: off" },
    { "SecureBoot of two bytes", { { u"SecureBoot", global, { 1, 0 } } }, "Secure Boot: off" },
    { "SecureBoot too long to read", { { u"SecureBoot", global, { 1, 1, 1 } } }, "Secure Boot: off" },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    efi = Efi_services();
    Efi_fake fw;
    fw.variables = c.variables;
    fw.init_efi();
    EXPECT_EQ(fw.printed, std::string("EFI Wz::Bootstrap\n\r") + c.line + "\n\rNo RSDP found in EFI system table\n\r");
  }
}

// ------------------------------------------------------------------------ memory map --

TEST_F(Efi_services_test, MemoryMapBecomesRamAndAcpiRegions)
{
  Efi_fake fw;
  // Two adjacent conventional-memory descriptors: one ".ram" entry after optimize.
  fw.add_descriptor(7, 0x10000000, 16);
  fw.add_descriptor(7, 0x10010000, 16);
  // Loader code/data and boot services code/data are RAM too; gaps keep them apart.
  fw.add_descriptor(1, 0x20000000, 1);
  fw.add_descriptor(2, 0x20002000, 2);
  fw.add_descriptor(3, 0x20006000, 1);
  fw.add_descriptor(4, 0x20008000, 1);
  fw.add_descriptor(9, 0x30000000, 4);    // ACPI reclaimable
  fw.add_descriptor(10, 0x30010000, 2);   // ACPI non-volatile
  // Reserved, runtime code/data, unusable, MMIO, MMIO port space, PAL code, persistent, and
  // values above the standard types: none of them is RAM or ACPI.
  const uint32_t ignored[] = { 0, 5, 6, 8, 11, 12, 13, 14, 15, 0x70000000, 0x80000000 };
  uint64_t addr = 0x40000000;
  for (uint32_t type : ignored) {
    fw.add_descriptor(type, addr, 1);
    addr += 0x10000;
  }
  // The root pointer 0x18 into a page that is part of the ACPI reclaimable range.
  fw.add_config_table(acpi20_guid, 0x30001018);
  fw.init_efi();

  std::string out = capture_stdout([] { efi.import_memory_map(); });

  EXPECT_EQ(out, "");
  EXPECT_EQ(sorted_entries(ram_list),
            (std::vector<Entry>{ { 0x10000000, 0x1001ffff, ".ram", Region::Ram, 0 },
                                 { 0x20000000, 0x20000fff, ".ram", Region::Ram, 0 },
                                 { 0x20002000, 0x20003fff, ".ram", Region::Ram, 0 },
                                 { 0x20006000, 0x20006fff, ".ram", Region::Ram, 0 },
                                 { 0x20008000, 0x20008fff, ".ram", Region::Ram, 0 } }));
  EXPECT_EQ(sorted_entries(regions_list),
            (std::vector<Entry>{ { 0x30000000, 0x30003fff, ".ACPI", Region::Arch, 3 },
                                 { 0x30001000, 0x30001fff, ".ACPI", Region::Info, 0 },
                                 { 0x30010000, 0x30011fff, ".ACPI", Region::Arch, 4 } }));
}

// Firmware maps may describe RAM twice (overlapping descriptors): RAM entries may overlap and
// merge.  ACPI ranges are kept apart: two that overlap are a conflict that stops the boot.
TEST_F(Efi_services_test, OverlappingRamMergesOverlappingAcpiRangesStopTheBoot)
{
  {
    Efi_fake fw;
    fw.add_descriptor(7, 0x10000000, 16);
    fw.add_descriptor(4, 0x10008000, 16);
    fw.init_efi();
    EXPECT_EQ(capture_stdout([] { efi.import_memory_map(); }), "");
    EXPECT_EQ(sorted_entries(ram_list), (std::vector<Entry>{{0x10000000, 0x10017fff, ".ram", Region::Ram, 0}}));
  }
  for (uint32_t second : {9u, 10u}) {
    SCOPED_TRACE(second);
    SetUp();
    Efi_fake fw;
    fw.add_descriptor(9, 0x30000000, 4);
    fw.add_descriptor(second, 0x30002000, 4);
    fw.init_efi();
    set_stdout_uart(nullptr);  // no key to wait for at the prompt
    std::string out = run_to_exit([] { efi.import_memory_map(); });
    EXPECT_NE(out.find("overlaps with:"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.find("region overlap")).rfind("region overlap\n", 0), 0u) << out;
    EXPECT_EQ(regions_list.count(), 1u);
  }
}

TEST_F(Efi_services_test, MemoryMapWithoutRsdpAddsNoInfoPage)
{
  Efi_fake fw;
  fw.add_descriptor(7, 0x10000000, 1);
  fw.init_efi();
  efi.import_memory_map();
  EXPECT_EQ(regions_list.count(), 0u);
  EXPECT_EQ(ram_list.count(), 1u);
}

TEST_F(Efi_services_test, MissingMapOrUnknownDescriptorVersionStopsTheBoot)
{
  struct Case
  {
    const char *what;
    bool fails;
    UINT32 version;
    const char *message;
  } const cases[] = {
    { "no map", true, 1, "EFI: failed to get memory map\n\n" },
    { "version 2", false, 2, "EFI: unexpected memory descriptor version: 0x2\n\n\n" },
    { "version 0", false, 0, "EFI: unexpected memory descriptor version: 0x0\n\n\n" },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Efi_fake fw;
    fw.add_descriptor(7, 0x10000000, 1);
    fw.memory_map_fails = c.fails;
    fw.desc_version = c.version;
    fw.init_efi();
    set_stdout_uart(nullptr);
    int code = 0;
    std::string out = run_to_exit([] { efi.import_memory_map(); }, &code);
    EXPECT_EQ(before_prompt(out), c.message);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(ram_list.count(), 0u);
  }
}

// A descriptor that describes no range (no pages; a page count or an end past the top of the
// 64-bit address space) is left out of every walk of the map, with a warning on import; one
// that ends on the last byte of the address space is a range.  The firmware's stride must hold
// a whole descriptor.
TEST_F(Efi_services_test, DescriptorsThatDescribeNoRangeAreLeftOutOfEveryWalk)
{
  struct Case
  {
    uint64_t start, pages;
    bool kept;
  } const cases[] = {
    { 0x10000000, 0, false },
    { 0x0, 0, false },
    { 0xfffffffffffff000, 1, true },
    { 0xfffffffffffff000, 2, false },
    { 0xffffffffffffe000, 2, true },
    { 0x0, 0xfffffffffffff, true },      // 2^52 - 1 pages: all but the last page
    { 0x0, 0x10000000000000, false },    // 2^52 pages: 2^64 bytes
    { 0x1000, 0xfffffffffffff, true },   // up to the last byte
    { 0x2000, 0xfffffffffffff, false },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << " " << c.pages);
    char warning[120];
    snprintf(warning, sizeof warning,
             "  WARNING: EFI: memory descriptor of %lx pages at %lx describes no range: "
             "left out\n", (unsigned long)c.pages, (unsigned long)c.start);
    // Import: free memory is RAM, ACPI reclaimable memory a region.
    for (uint32_t type : { 7u, 9u }) {
      SetUp();
      Efi_fake fw;
      fw.add_descriptor(type, c.start, c.pages);
      fw.init_efi();
      EXPECT_EQ(capture_stdout([] { efi.import_memory_map(); }), c.kept ? "" : warning);
      Region_list &list = type == 7 ? ram_list : regions_list;
      ASSERT_EQ(list.count(), c.kept ? 1u : 0u);
      if (c.kept) {
        EXPECT_EQ(list.begin()->begin(), c.start);
        EXPECT_EQ(list.begin()->end(), c.start + c.pages * 4096 - 1);
      }
    }
    // Reserving what the firmware uses (reserved memory, around the loader's image).
    SetUp();
    Efi_fake fw;
    fw.add_descriptor(0, c.start, c.pages);
    fw.init_efi();
    fake_image_info.base = 0x48101000;
    fake_image_info.image_end = 0x48103800;
    EXPECT_EQ(capture_stdout([] {
      efi.reserve_firmware_memory(Efi_services::Firmware_memory::Kept_while_kernel_runs);
    }), "");
    EXPECT_EQ(regions_list.count() > 0, c.kept);
    fake_image_info = Fake_image_info();
  }

  Efi_fake fw;
  fw.desc_size = sizeof(EFI_MEMORY_DESCRIPTOR) - 8;
  fw.add_descriptor(7, 0x10000000, 1);
  fw.init_efi();
  set_stdout_uart(nullptr);
  std::string out = run_to_exit([] { efi.import_memory_map(); });
  EXPECT_EQ(before_prompt(out), "EFI: memory descriptors 32 bytes apart, shorter than a "
                                "descriptor (40 bytes)\n\n");
}

// -------------------------------------------------------------------------- graphics --

TEST_F(Efi_services_test, NoGraphicsProtocol)
{
  Efi_fake fw;
  fw.init_efi();
  fw.printed.clear();
  std::string out = capture_stdout([] { efi.query_graphics(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(fw.printed, "No Graphics\n");
  EXPECT_EQ(efi.fb_size, 0u);
  EXPECT_EQ(efi.fb_base, 0u);
}

TEST_F(Efi_services_test, ModeScanStartsTheDeviceSkipsFailuresAndFindsTheCurrentMode)
{
  Efi_fake fw;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current =
    gop_mode_info(1920, 1080, PixelBlueGreenRedReserved8BitPerColor);
  // Differs from the current mode only in its last field, PixelsPerScanLine.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION same_but_stride =
    gop_mode_info(1920, 1080, PixelBlueGreenRedReserved8BitPerColor, 1984);
  Efi_fake::Gop_mode failing{ {}, EFI_DEVICE_ERROR };
  fw.set_gop({ { gop_mode_info(640, 480, PixelRedGreenBlueReserved8BitPerColor) },
               failing,
               { current },
               { same_but_stride },
               { gop_mode_info(800, 600, PixelBitMask) } },
             2, 0x80000000, 0x1007e9000);
  fw.gop_started = false;   // QueryMode answers EFI_NOT_STARTED until SetMode
  fw.init_efi();
  fw.printed.clear();

  std::string out = capture_stdout([] { efi.query_graphics(); });

  EXPECT_EQ(out, "");
  // Mode 0 once more after SetMode with the current mode number; the scan never stops early.
  EXPECT_EQ(fw.set_modes, (std::vector<UINT32>{ 2 }));
  EXPECT_EQ(fw.queried, (std::vector<UINT32>{ 0, 0, 1, 2, 3, 4 }));
  EXPECT_EQ(fw.printed, "EFI GOP: 1: Bad response from QueryMode: Device Error (7)\n");
  EXPECT_EQ(memcmp(&efi.gop_info, &current, sizeof(current)), 0);
  EXPECT_EQ(efi.fb_base, 0x80000000u);
  EXPECT_EQ(efi.fb_size, 0x007e9000u);   // low 32 bits of the size
}

// ------------------------------------------------------------------------------- VBE --

// RAM for the VBE block; its first page is taken, so the block lands on the second.  Below
// 0x7fff8000, where sanitizer builds keep no shadow memory.
class Vbe_test : public Efi_services_test
{
protected:
  static constexpr uint64_t ram_base = 0x6d000000;
  static constexpr uint64_t block = ram_base + 0x1000;
  Mapped_ram ram{ ram_base, 0x10000 };
  wzutil_wzmod_info mbi{};

  void SetUp() override
  {
    Efi_services_test::SetUp();
    memset(ram.ptr(), 0xaa, ram.size());
    ram_list.add(Region(ram_base, ram_base + ram.size() - 1, ".ram", Region::Ram));
    regions_list.add(Region(ram_base, ram_base + 0xfff, ".bootstrap", Region::Boot));
    mbi.flags = 0x5;
    mbi.mods_addr = 0x1234000;
    mbi.mods_count = 3;
    efi.gop_info = gop_mode_info(1920, 1080, PixelRedGreenBlueReserved8BitPerColor);
    efi.fb_base = 0x123456789abc;
    efi.fb_size = 0x300000;
  }

  uint8_t *ctrl() { return ram.ptr(block); }
  uint8_t *mode() { return ram.ptr(block + 0x200); }
  static unsigned le16(const uint8_t *p) { return p[0] | p[1] << 8; }
};

TEST_F(Vbe_test, ColourFieldsByPixelFormat)
{
  struct Case
  {
    const char *what;
    EFI_GRAPHICS_PIXEL_FORMAT format;
    EFI_PIXEL_BITMASK masks;
    bool described;
    uint8_t colours[6];   // red size, position, green size, position, blue size, position
  } const cases[] = {
    { "RGB", PixelRedGreenBlueReserved8BitPerColor, {}, true, { 8, 0, 8, 8, 8, 16 } },
    { "BGR", PixelBlueGreenRedReserved8BitPerColor, {}, true, { 8, 16, 8, 8, 8, 0 } },
    { "bit masks 8:8:8", PixelBitMask, { 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000 },
      true, { 8, 16, 8, 8, 8, 0 } },
    { "bit masks 5:6:0", PixelBitMask, { 0xf800, 0x07e0, 0, 0 }, true, { 5, 11, 6, 5, 0, 0 } },
    { "blit only", PixelBltOnly, {}, false, { 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa } },
    { "out of range", EFI_GRAPHICS_PIXEL_FORMAT(7), {}, false,
      { 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa } },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh_region_lists::reset_regions();
    regions_list.add(Region(ram_base, ram_base + 0xfff, ".bootstrap", Region::Boot));
    memset(ram.ptr(), 0xaa, ram.size());
    mbi.flags = 0x5;
    efi.gop_info.PixelFormat = c.format;
    efi.gop_info.PixelInformation = c.masks;

    EXPECT_EQ(efi.fill_vbe_info(&mbi), &mbi);

    EXPECT_EQ(sorted_entries(regions_list),
              (std::vector<Entry>{ { ram_base, ram_base + 0xfff, ".bootstrap", Region::Boot, 0 },
                                   { block, block + 0x2ff, ".vbe", Region::Root, 6 } }));
    EXPECT_EQ(mbi.vbe_ctrl_info, block);
    EXPECT_EQ(mbi.vbe_mode_info, block + 0x200);
    EXPECT_EQ(mbi.flags, c.described ? 0x805u : 0x5u);
    EXPECT_EQ(mbi.mods_addr, 0x1234000u);
    // Written for every format.
    EXPECT_EQ(le16(ctrl() + 0x12), 48u);
    EXPECT_EQ(le16(mode() + 0x12), 1920u);
    EXPECT_EQ(le16(mode() + 0x14), 1080u);
    const uint8_t base[8] = { 0xbc, 0x9a, 0x78, 0x56, 0x34, 0x12, 0, 0 };
    EXPECT_EQ(memcmp(mode() + 0x28, base, 8), 0);
    // Written only when the format has a frame buffer layout.
    EXPECT_EQ(std::vector<uint8_t>(mode() + 0x1f, mode() + 0x25),
              std::vector<uint8_t>(c.colours, c.colours + 6));
    EXPECT_EQ(mode()[0x19], c.described ? 32 : 0xaa);
    EXPECT_EQ(le16(mode() + 0x10), c.described ? 7680u : 0xaaaau);
  }
}

TEST_F(Vbe_test, TotalMemoryRoundsUpTo64KiB)
{
  const std::pair<uint32_t, unsigned> cases[] = {
    { 0x300000, 48 }, { 1, 1 }, { 0x10000, 1 }, { 0x10001, 2 },
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.first);
    Fresh_region_lists::reset_regions();
    efi.fb_size = c.first;
    efi.fill_vbe_info(&mbi);
    EXPECT_EQ(le16(ram.ptr(mbi.vbe_ctrl_info) + 0x12), c.second);
  }
}

TEST_F(Vbe_test, NothingForUnknownGraphicsOrWithoutFreeRam)
{
  wzutil_wzmod_info const before = mbi;

  efi.fb_size = 0;
  std::string out = capture_stdout([&] { EXPECT_EQ(efi.fill_vbe_info(&mbi), &mbi); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(memcmp(&mbi, &before, sizeof(mbi)), 0);
  EXPECT_EQ(regions_list.count(), 1u);

  efi.fb_size = 0x300000;
  ram_list.init(ram_list_storage, ram_list_capacity, "RAM");
  out = capture_stdout([&] { EXPECT_EQ(efi.fill_vbe_info(&mbi), &mbi); });
  EXPECT_EQ(out, "EFI: Unable to reserve region to hold VBE config.\n");
  EXPECT_EQ(memcmp(&mbi, &before, sizeof(mbi)), 0);
  EXPECT_EQ(regions_list.count(), 1u);
}

TEST_F(Vbe_test, BlockReservedAheadIsTheOneFilled)
{
  // Reserved before anything else is placed; the RAM it took stays taken when fill_vbe_info
  // runs, which uses that block and reserves no second one.
  EXPECT_EQ(efi.reserve_vbe_block(), block);
  EXPECT_EQ(efi.reserve_vbe_block(), block);
  regions_list.add(Region(block + 0x1000, block + 0x1fff, "kernel.elf", Region::Kern));
  EXPECT_EQ(efi.fill_vbe_info(&mbi), &mbi);
  EXPECT_EQ(mbi.vbe_ctrl_info, block);
  EXPECT_EQ(mbi.flags & mbi_flag_vbe, mbi_flag_vbe);
  EXPECT_EQ(std::count_if(regions_list.begin(), regions_list.end(),
                          [](Region const &r) { return std::string(r.name()) == ".vbe"; }),
            1);
  EXPECT_EQ(le16(mode() + 0x12), 1920u);
}

// ---------------------------------------------------------------------- firmware exit --

TEST_F(Efi_services_test, ExitFirmwareLeavesBootServicesAndSwitchesOnlyTheUefiConsoleOff)
{
  Recording_uart board_uart;
  for (Uart *console : { static_cast<Uart *>(&efi_console), static_cast<Uart *>(&board_uart) }) {
    SCOPED_TRACE(console == &efi_console ? "UEFI console" : "board UART");
    fake_clean_caches_calls = fake_mask_interrupts_calls = 0;
    Efi_fake fw;
    fw.map_key = 0x77;
    fw.init_efi();
    set_stdout_uart(console);

    efi.exit_firmware();

    ASSERT_EQ(fw.exit_calls.size(), 1u);
    EXPECT_EQ(fw.exit_calls[0].first, fw.image);
    EXPECT_EQ(fw.exit_calls[0].second, 0x77u);
    EXPECT_EQ(stdout_uart(), console == &efi_console ? nullptr : console);
    EXPECT_EQ(fake_mask_interrupts_calls, 1u);
    EXPECT_EQ(fake_clean_caches_calls, 1u);
  }
}

TEST_F(Efi_services_test, StaleMapKeyIsReadAgainOnceOtherRefusalsAreNot)
{
  struct Case
  {
    std::deque<EFI_STATUS> answers;
    size_t calls;
    bool left;
  } cases[] = {
    {{EFI_INVALID_PARAMETER}, 2, true},                           // the map changed once
    {{EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, 2, false},   // and again: stop
    {{EFI_UNSUPPORTED}, 1, false},                                // no second try
  };
  for (Case const &c : cases) {
    efi = Efi_services();
    Efi_fake fw;
    fw.init_efi();
    fw.exit_statuses = c.answers;
    fw.keys.push_back({ EFI_SUCCESS, { 0, 'y' } });
    if (c.left)
      efi.exit_firmware();
    else
      run_to_exit([] { efi.exit_firmware(); });
    EXPECT_EQ(fw.exit_calls.size(), c.calls);
    EXPECT_EQ(efi.boot_services_ended, c.left);
    set_stdout_uart(nullptr);
  }
}

TEST_F(Efi_services_test, ExitBootServicesFailing)
{
  Efi_fake fw;
  fw.exit_status = EFI_INVALID_PARAMETER;
  fw.init_efi();
  // The exit path waits for a key on the firmware console, which still exists.
  fw.keys.push_back({ EFI_SUCCESS, { 0, 'y' } });

  std::string out = run_to_exit([] { efi.exit_firmware(); });

  EXPECT_EQ(before_prompt(out), "EFI: ExitBootServices failed: 2\n\n\n");
  EXPECT_EQ(stdout_uart(), &efi_console);
  EXPECT_EQ(fake_mask_interrupts_calls, 0u);
  EXPECT_EQ(fake_clean_caches_calls, 0u);
}

} // namespace

// ------------------------------------------------------------------ claiming before writing --

TEST_F(Efi_services_test, RangesAreClaimedAsLoaderCodeBeforeTheyAreWritten)
{
  // Under the raw entry there is no firmware to ask.
  EXPECT_TRUE(boot_memory.claim(0x48000000, 0x48000fff, "the modules"));
  Efi_fake fw;
  fake_image_info.base = 0x48500000;
  fake_image_info.image_end = 0x48502800;
  fw.init_efi();

  // Kernel segments sharing a last page, a range with the loader's own image (which the
  // firmware allocated when it loaded the loader) in its middle, then ranges already held.
  EXPECT_TRUE(boot_memory.claim(0x48000000, 0x4800c207, "kernel.elf"));
  EXPECT_TRUE(boot_memory.claim(0x4800c208, 0x4800c2ff, "kernel.elf"));
  EXPECT_TRUE(boot_memory.claim(0x484ff000, 0x48503fff, "the modules"));
  EXPECT_TRUE(boot_memory.claim(0x48500100, 0x48500200, "the module info block"));
  EXPECT_TRUE(boot_memory.claim(0x47fff000, 0x48504fff, "the memory preset"));

  struct Want { uint64_t address, pages; };
  const Want want[] = {{0x48000000, 13}, {0x484ff000, 1}, {0x48503000, 1}, {0x47fff000, 1},
                       {0x4800d000, 0x484ff - 0x4800d}, {0x48504000, 1}};
  ASSERT_EQ(fw.allocations.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(fw.allocations[i].type, AllocateAddress) << i;
    EXPECT_EQ(fw.allocations[i].memory_type, EfiLoaderCode) << i;
    EXPECT_EQ(fw.allocations[i].address, want[i].address) << i;
    EXPECT_EQ(fw.allocations[i].pages, want[i].pages) << i;
  }
  fake_image_info = Fake_image_info();
}

TEST_F(Efi_services_test, RangeTheFirmwareWillNotGiveUpStopsTheBootBeforeItIsWritten)
{
  Efi_fake fw;
  fw.add_descriptor(7, 0x48000000, 0x400);
  fw.add_descriptor(4, 0x48400000, 0x10);   // boot services data
  fw.init_efi();

  // must: the boot stops, naming the range, what it was for and the firmware's use of it.
  fw.allocate_status = {EFI_NOT_FOUND};
  fw.keys.push_back({ EFI_SUCCESS, { 0, 'y' } });   // the exit path's prompt
  std::string out = run_to_exit([] { boot_memory.claim(0x48400000, 0x48401fff, "the modules"); });
  EXPECT_EQ(before_prompt(out), "UEFI: cannot claim [48400000, 48401fff] for the modules: the "
                                "firmware has 48400000 as boot services data\n\n");

  // Not must: a warning, and the caller leaves the range alone.  A range the map does not
  // describe at all says so.
  fw.allocate_status = {EFI_NOT_FOUND};
  out = capture_stdout([] {
    EXPECT_FALSE(boot_memory.claim(0x90000000, 0x90000fff, "the memory preset", false));
  });
  EXPECT_EQ(out, "  WARNING: UEFI: [90000000, 90000fff] not claimed for the memory preset: the "
                 "firmware has 90000000 as not in the firmware's memory map\n");

  // After the boot services ended nothing is asked any more.
  size_t asked = fw.allocations.size();
  efi.boot_services_ended = true;
  EXPECT_TRUE(boot_memory.claim(0x48400000, 0x48401fff, "the modules"));
  EXPECT_EQ(fw.allocations.size(), asked);
}
