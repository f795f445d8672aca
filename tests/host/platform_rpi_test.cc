// The Raspberry Pi platforms: selection by CPU, console and kernel UART set-up, RAM and board
// lines from the VideoCore, the watchdog reset, and the Raspberry Pi 5's device-tree work.
#include <gtest/gtest.h>
#include <regex>
#include <string.h>
#include <memory>
#include <string>
#include <typeinfo>
#include <functional>
#include <vector>

#include "boot_args.h"
#include "console.h"
#include "dtb_fixture.h"
#include "fault_exit.h"
#include "fake_cpu.h"
#include "fresh_region_lists.h"
#include "kernel_options.h"
#include "kernel_uart_fill.h"
#include "mailbox_fake.h"
#include "platform_rpi.h"
#include "platform_rpi5.h"
#include "psci.h"
#include "psci_fake.h"
#include "platform_uefi.h"
#include "scripted_regs.h"
#include "stop_check.h"
#include "sysregs_fake.h"
#include "test_platform.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Regions = std::vector<Region_entry>;

constexpr uint64_t midr_a53 = 0x410FD034, midr_a72 = 0x410FD083, midr_a76 = 0x414FD0B1,
                   midr_a55 = 0x410FD050;

// Fresh kernel UART record, flags, console and CPU id for one test.
struct Board_scope
{
  explicit Board_scope(uint64_t midr)
  {
    reset();
    fake_sysreg(Sysreg::MIDR_EL1) = midr;
  }
  ~Board_scope()
  {
    reset();
    fake_sysreg(Sysreg::MIDR_EL1) = 0;
  }
  static void reset()
  {
    set_stdout_uart(nullptr);
    memset(kernel_uart, 0, sizeof(kernel_uart));
    kernel_uart_flags = 0;
  }
};

Bytes kernel_uart_bytes() { return Bytes(kernel_uart, kernel_uart + kernel_uart_size); }

// A platform whose device page at device_phys lies in a test buffer: the loader reaches
// physical addresses through to_virt (identity on the boards).
template <typename Base>
struct On_buffer : Base
{
  uint64_t device_phys;
  alignas(4096) uint8_t page[4096] = {};
  explicit On_buffer(uint64_t phys) : device_phys(phys) {}
  uint64_t to_virt(uint64_t a) override
  {
    EXPECT_EQ(a & ~0xFFFull, device_phys) << std::hex << a;
    return reinterpret_cast<uintptr_t>(page) + (a - device_phys);
  }
  uint8_t *reg(unsigned offset) { return page + offset; }
};

TEST(RpiSelect, CortexA76IsTheRaspberryPi5AndEveryOtherCoreTheOtherPlatform)
{
  // The UEFI platform comes first and refuses under the raw entry (no firmware services).
  ASSERT_EQ(platform_table_size, 3u);
  EXPECT_EQ(typeid(*platform_table[0]), typeid(Platform_uefi));
  EXPECT_EQ(typeid(*platform_table[1]), typeid(Platform_rpi5));
  EXPECT_EQ(typeid(*platform_table[2]), typeid(Platform_rpi));
  // Variant and revision bits do not matter.
  for (uint64_t midr : {midr_a76, uint64_t(0x410FD0B0), midr_a72, midr_a53, midr_a55}) {
    fake_sysreg(Sysreg::MIDR_EL1) = midr;
    bool a76 = (midr & ~0xF0000Full) == 0x410FD0B0;
    EXPECT_FALSE(platform_table[0]->probe()) << std::hex << midr;
    EXPECT_EQ(platform_table[1]->probe(), a76) << std::hex << midr;
    EXPECT_EQ(platform_table[2]->probe(), !a76) << std::hex << midr;
  }
  fake_sysreg(Sysreg::MIDR_EL1) = 0;
}

TEST(RpiInit, MiniUartConsoleAndKernelUartRecordPerBoard)
{
  struct Case
  {
    const char *board;
    uint64_t midr, periph_base, uart_page;
    Bytes record;
    uint8_t dll, dlm;   // divisor base baud / 115200
  } cases[] = {
    {"Pi 3", midr_a53, 0x3F000000, 0x3F215000,
     {0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0xD6, 0xDC, 0x01, 0x00, 0xC2, 0x01, 0x00,
      29, 0, 2, 2, 0x40, 0x50, 0x21, 0x3F, 0, 0, 0, 0},
     0x0F, 0x01},
    {"Pi 4", midr_a72, 0xFE000000, 0xFE215000,
     // base baud 62,500,000, baud 115,200, irq 125, shift 2, byte 0x13 = 2, base 0xFE215040
     {0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0xAC, 0xB9, 0x03, 0x00, 0xC2, 0x01, 0x00,
      125, 0, 2, 2, 0x40, 0x50, 0x21, 0xFE, 0, 0, 0, 0},
     0x1E, 0x02},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.board);
    Board_scope scope(c.midr);
    On_buffer<Platform_rpi> rpi(c.uart_page);
    uint8_t *regs = rpi.reg(0x40);
    regs[5 << 2] = 0x60;   // LSR: transmitter empty
    rpi.init();

    EXPECT_EQ(rpi.periph_base, c.periph_base);
    EXPECT_EQ(kernel_uart_bytes(), c.record);
    EXPECT_EQ(kernel_uart_flags, 0x700000u);
    EXPECT_NE(stdout_uart(), nullptr);
    // The driver ran on the record's address and shift: divisor, 8N1, DTR and RTS.
    EXPECT_EQ(regs[0 << 2], c.dll);
    EXPECT_EQ(regs[1 << 2], c.dlm);
    EXPECT_EQ(regs[3 << 2], 0x03);
    EXPECT_EQ(regs[4 << 2], 0x03);

    // Every kernel options page gets the record and the flags, other flags kept.
    Kernel_options options{};
    uint8_t *page = reinterpret_cast<uint8_t *>(&options);
    page[8] = 0x01;
    copy_kernel_uart(&options);
    EXPECT_EQ(Bytes(page + 0x10, page + 0x2C), c.record);
    EXPECT_EQ(Bytes(page + 8, page + 12), (Bytes{0x01, 0x00, 0x70, 0x00}));
  }
}

TEST(RpiInit, OtherCoresStopTheBoot)
{
  Board_scope scope(midr_a55);
  Test_platform_scope platform;
  Platform_rpi rpi;
  std::string out = run_to_exit([&] { rpi.init(); });
  EXPECT_EQ(out.substr(0, 20), "Unexpected CPU type\n");
  EXPECT_EQ(kernel_uart_flags, 0u);
}

// ---- RAM and board lines from the VideoCore

struct Collected
{
  std::string out;
  Regions ram, regions;
};

Collected collect(Fake_videocore const &vc)
{
  Fresh_region_lists lists;
  Platform_rpi rpi;
  rpi.periph_base = 0xFE000000;
  Collected c;
  c.out = capture_stdout([&] { run_on_low_stack([&] { rpi.collect_ram(vc); }); });
  c.ram = entries(ram_list);
  c.regions = entries(regions_list);
  return c;
}

const std::string intact =
  "  Warranty intact, OTP reading allowed, OTP programming allowed, Overvoltage allowed\n";

TEST(RpiCollectRam, BoardRevisionDecidesRamAboveTheFirstGigabyte)
{
  const Region_entry low{0x0, 0x3B3FFFFF, ".ram", Region::Ram};   // the VideoCore's answer
  struct Case
  {
    uint32_t code;
    std::string lines;
    Regions ram;
  } cases[] = {
    // 4B, BCM2711, 4096 MiB, board revision 4: the high RAM starts at 0x4C000000.
    {0x00C03114, "  Raspberry Pi Model 4B, Rev 1.4, 4096MB, SoC BCM2711 [c03114]\n" + intact,
     {low, {0x4C000000, 0xFBFFFFFF, ".ram", Region::Ram}}},
    // 8192 MiB, revision 5; warranty voided, overvoltage disallowed.
    {0x82D03115, "  Raspberry Pi Model 4B, Rev 1.5, 8192MB, SoC BCM2711 [82d03115]\n"
                 "  Warranty voided, OTP reading allowed, OTP programming allowed, "
                 "Overvoltage disallowed\n",
     {low, {0x40200000, 0xFBFFFFFF, ".ram", Region::Ram},
      {0x100000000, 0x1FFFFFFFF, ".ram", Region::Ram}}},
    // Pi 400, 2048 MiB; OTP reading and programming disallowed.
    {0x60B03130, "  Raspberry Pi Model Pi 400, Rev 1.0, 2048MB, SoC BCM2711 [60b03130]\n"
                 "  Warranty intact, OTP reading disallowed, OTP programming disallowed, "
                 "Overvoltage allowed\n",
     {low, {0x40200000, 0x7FFFFFFF, ".ram", Region::Ram}}},
    // The 3B that QEMU reports: 1024 MiB, nothing above the first gigabyte.
    {0x00A02082, "  Raspberry Pi Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]\n" + intact,
     {low}},
    // Last model and SoC of the tables; memory field 7 means 256 MiB.
    {0x00F04171, "  Raspberry Pi Model 5, Rev 1.1, 256MB, SoC BCM2712 [f04171]\n" + intact,
     {low}},
    // Type 24, processor 5, memory field 6: past every table.
    {0x00E05180, "  Raspberry Pi Model Unknown, Rev 1.0, 256MB, SoC Unknown [e05180]\n" + intact,
     {low}},
    // Old-style codes index their own table.
    {14, "  Raspberry Model 1 B, Rev 2.0, 512MB\n", {low}},
    {16, "  Raspberry Model 1 B+, Rev 1.2, 512MB\n", {low}},
    {21, "  Raspberry Model 1 A+, Rev 1.1, 256MB\n", {low}},
    {22, "  Raspberry Model 1 Unknown, Rev 0.0, 256MB\n", {low}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    Fake_videocore vc;
    vc.revision = c.code;
    Collected got = collect(vc);
    EXPECT_EQ(got.out, c.lines);
    EXPECT_EQ(got.ram, c.ram);
    EXPECT_EQ(got.regions, Regions{});
  }
}

// A request on a stack above 4 GiB cannot be sent: the VideoCore is never asked, and the
// console says so rather than that a query failed.
TEST(RpiCollectRam, MessagesAbove4GiBAreNotSentAndSaySo)
{
  Fresh_region_lists lists;
  Platform_rpi rpi;
  rpi.periph_base = 0xFE000000;
  Fake_videocore vc;
  std::string out = capture_stdout([&] { rpi.collect_ram(vc); });
  if (out.find("lies above 4 GiB") == std::string::npos && out.find("Failed") == std::string::npos)
    GTEST_SKIP() << "host stack lies below 4 GiB";
  EXPECT_TRUE(vc.received.empty());
  EXPECT_EQ(std::string::npos, out.find("Failed to query VC")) << out;
  std::regex const lines("VC not asked for RAM info: the message at 0x[0-9a-f]+ lies above 4 GiB\n"
                         "VC not asked for board info: the message at 0x[0-9a-f]+ lies above 4 GiB\n"
                         "  WARNING: RAM below 1 GiB unknown and not used; -mem= can give it.\n[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

TEST(RpiCollectRam, FailedQueriesAreReportedAndTheirValuesNotUsed)
{
  const std::string no_low_ram =
    "  WARNING: RAM below 1 GiB unknown and not used; -mem= can give it.\n";
  const Region_entry high{0x4C000000, 0xFBFFFFFF, ".ram", Region::Ram};

  Fake_videocore both;
  both.revision = 0x00C03114;
  both.memory_response = both.revision_response = 0x80000001;
  Collected got = collect(both);
  EXPECT_EQ(got.out, "Failed to query VC for RAM info\nFailed to query VC for board info\n"
                     + no_low_ram + "  Raspberry Model 1 N/A, Rev 0.0, 256MB\n");
  EXPECT_EQ(got.ram, Regions{});

  // The board is still known: its RAM above the first gigabyte is used.
  Fake_videocore memory;
  memory.revision = 0x00C03114;
  memory.memory_response = 0x80000001;
  got = collect(memory);
  EXPECT_EQ(got.out, "Failed to query VC for RAM info\n" + no_low_ram
                     + "  Raspberry Pi Model 4B, Rev 1.4, 4096MB, SoC BCM2711 [c03114]\n"
                     + intact);
  EXPECT_EQ(got.ram, Regions{high});

  // A successful answer of size 0 describes no RAM either.
  Fake_videocore empty;
  empty.arm_size = 0;
  empty.revision = 0x00A02082;
  got = collect(empty);
  EXPECT_EQ(got.out.substr(0, no_low_ram.size()), no_low_ram);
  EXPECT_EQ(got.ram, Regions{});
}

// The page of the secondary CPUs' spin loop stays reserved whatever the RAM came from: with
// "-mem=" collect_ram does not run, and the preset or a placement would overwrite the code the
// other cores run.  It is a range of its own: a region already on it is a conflict that stops
// the boot, not something to merge with.
TEST(RpiSpinPage, ReservedWithoutCollectRamAndNeverMerged)
{
  Test_platform_scope platform;
  {
    Fresh_region_lists lists;
    Platform_rpi rpi;
    rpi.periph_base = 0x3F000000;
    rpi.reserve_platform_regions();
    EXPECT_EQ(entries(regions_list), (Regions{{0x0, 0xFFF, ".mpspin", Region::Arch}}));
  }
  Fresh_region_lists lists;
  regions_list.add(Region(0x800, 0x17FF, ".taken", Region::Arch));
  Platform_rpi rpi;
  rpi.periph_base = 0xFE000000;
  std::string out = run_to_exit([&] { rpi.reserve_platform_regions(); });
  EXPECT_NE(out.find("New region for list regions:\t    [        0,       fff] {     1000} Arch   mpspin\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("\nregion overlap\n"), std::string::npos) << out;
  EXPECT_EQ(entries(regions_list), (Regions{{0x800, 0x17FF, ".taken", Region::Arch}}));
}

// Revision codes of real boards, as the VideoCore firmware reports them: new-style codes (bit 23
// set) carry type, processor, memory size and board revision in their fields; old-style codes
// of the first boards are looked up whole.  Manufacturer bits (16-19) say nothing to the loader.
TEST(RpiBoards, RevisionCodesOfRealBoards)
{
  struct Case
  {
    uint32_t code;
    const char *model, *soc;
    unsigned mb;
    const char *line;   // the first line print_board prints
  } const cases[] = {
    { 0x900021, "A+", "BCM2835", 512, "Model A+, Rev 1.1, 512MB, SoC BCM2835 [900021]" },
    { 0x900032, "B+", "BCM2835", 512, "Model B+, Rev 1.2, 512MB, SoC BCM2835 [900032]" },
    { 0x900092, "Zero", "BCM2835", 512, "Model Zero, Rev 1.2, 512MB, SoC BCM2835 [900092]" },
    { 0x9000c1, "Zero W", "BCM2835", 512, "Model Zero W, Rev 1.1, 512MB, SoC BCM2835 [9000c1]" },
    { 0xa01041, "2B", "BCM2836", 1024, "Model 2B, Rev 1.1, 1024MB, SoC BCM2836 [a01041]" },
    { 0xa22042, "2B", "BCM2837", 1024, "Model 2B, Rev 1.2, 1024MB, SoC BCM2837 [a22042]" },
    { 0xa02082, "3B", "BCM2837", 1024, "Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a02082]" },
    { 0xa22082, "3B", "BCM2837", 1024, "Model 3B, Rev 1.2, 1024MB, SoC BCM2837 [a22082]" },
    { 0xa020a0, "CM3", "BCM2837", 1024, "Model CM3, Rev 1.0, 1024MB, SoC BCM2837 [a020a0]" },
    { 0xa020d3, "3B+", "BCM2837", 1024, "Model 3B+, Rev 1.3, 1024MB, SoC BCM2837 [a020d3]" },
    { 0x9020e0, "3A+", "BCM2837", 512, "Model 3A+, Rev 1.0, 512MB, SoC BCM2837 [9020e0]" },
    { 0xa02100, "CM3+", "BCM2837", 1024, "Model CM3+, Rev 1.0, 1024MB, SoC BCM2837 [a02100]" },
    { 0xa03111, "4B", "BCM2711", 1024, "Model 4B, Rev 1.1, 1024MB, SoC BCM2711 [a03111]" },
    { 0xb03114, "4B", "BCM2711", 2048, "Model 4B, Rev 1.4, 2048MB, SoC BCM2711 [b03114]" },
    { 0xc03115, "4B", "BCM2711", 4096, "Model 4B, Rev 1.5, 4096MB, SoC BCM2711 [c03115]" },
    { 0xd03114, "4B", "BCM2711", 8192, "Model 4B, Rev 1.4, 8192MB, SoC BCM2711 [d03114]" },
    { 0x902120, "Zero 2 W", "BCM2837", 512,
      "Model Zero 2 W, Rev 1.0, 512MB, SoC BCM2837 [902120]" },
    { 0xc03130, "Pi 400", "BCM2711", 4096, "Model Pi 400, Rev 1.0, 4096MB, SoC BCM2711 [c03130]" },
    { 0xa03140, "CM4", "BCM2711", 1024, "Model CM4, Rev 1.0, 1024MB, SoC BCM2711 [a03140]" },
    { 0xc04170, "5", "BCM2712", 4096, "Model 5, Rev 1.0, 4096MB, SoC BCM2712 [c04170]" },
    { 0xd04170, "5", "BCM2712", 8192, "Model 5, Rev 1.0, 8192MB, SoC BCM2712 [d04170]" },
    // Old-style codes.
    { 0x0002, "B", nullptr, 256, "Model 1 B, Rev 1.0, 256MB" },
    { 0x0004, "B", nullptr, 256, "Model 1 B, Rev 2.0, 256MB" },
    { 0x0007, "A", nullptr, 256, "Model 1 A, Rev 2.0, 256MB" },
    { 0x000e, "B", nullptr, 512, "Model 1 B, Rev 2.0, 512MB" },
    { 0x0010, "B+", nullptr, 512, "Model 1 B+, Rev 1.2, 512MB" },
    { 0x0011, "CM1", nullptr, 512, "Model 1 CM1, Rev 1.0, 512MB" },
    { 0x0012, "A+", nullptr, 256, "Model 1 A+, Rev 1.1, 256MB" },
    { 0x0013, "B+", nullptr, 512, "Model 1 B+, Rev 1.2, 512MB" },
    { 0x0014, "CM1", nullptr, 512, "Model 1 CM1, Rev 1.0, 512MB" },
    { 0x0015, "A+", nullptr, 256, "Model 1 A+, Rev 1.1, 256MB" },
    // No board: a type and a processor past the known ones, an old-style code past the table.
    { 0xc04180, "Unknown", "BCM2712", 4096, "Model Unknown, Rev 1.0, 4096MB, SoC BCM2712 [c04180]" },
    { 0xc05170, "5", "Unknown", 4096, "Model 5, Rev 1.0, 4096MB, SoC Unknown [c05170]" },
    { 0x0016, "Unknown", nullptr, 256, "Model 1 Unknown, Rev 0.0, 256MB" },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code);
    EXPECT_STREQ(Platform_rpi::board_model_name(c.code), c.model);
    if (c.soc) {
      EXPECT_STREQ(Platform_rpi::board_soc_name(c.code), c.soc);
    }
    EXPECT_EQ(Platform_rpi::board_ram_mb(c.code), c.mb);
    std::string out = capture_stdout([&] { Platform_rpi::print_board(c.code); });
    EXPECT_EQ(out.substr(0, out.find('\n')),
              std::string(c.soc ? "  Raspberry Pi " : "  Raspberry ") + c.line);
  }
}

// Every row of the board tables against the published revision-code table (new-style codes:
// bits 0-3 revision, 4-11 type, 12-15 processor, 16-19 manufacturer, 20-22 memory size), one
// field varied at a time behind a known board (a 4B), the manufacturer never changing a thing.
// The loader prints type 0x13, which the table calls "400", as "Pi 400".
TEST(RpiBoards, EveryTypeProcessorAndMemorySizeAsPublished)
{
  const char *const types[] = {
    "A", "B", "A+", "B+", "2B", "Alpha", "CM1", "Unknown", "3B", "Zero", "CM3", "Unknown",
    "Zero W", "3B+", "3A+", "Internal use only", "CM3+", "4B", "Zero 2 W", "Pi 400", "CM4",
    "CM4S", "Internal use only", "5", "Unknown", "Unknown"};
  const char *const processors[] = {"BCM2835", "BCM2836", "BCM2837", "BCM2711", "BCM2712",
                                    "Unknown", "Unknown"};
  const unsigned megabytes[] = {256, 512, 1024, 2048, 4096, 8192};
  auto code = [](unsigned type, unsigned processor, unsigned memory, unsigned maker) {
    return 1u << 23 | memory << 20 | maker << 16 | processor << 12 | type << 4 | 1;
  };
  for (unsigned maker : {0u, 5u, 15u}) {
    for (unsigned t = 0; t < sizeof types / sizeof *types; ++t) {
      EXPECT_STREQ(Platform_rpi::board_model_name(code(t, 3, 2, maker)), types[t]) << std::hex << t;
      EXPECT_STREQ(Platform_rpi::board_soc_name(code(t, 3, 2, maker)), "BCM2711");
      EXPECT_EQ(Platform_rpi::board_ram_mb(code(t, 3, 2, maker)), 1024u);
    }
    for (unsigned p = 0; p < sizeof processors / sizeof *processors; ++p) {
      EXPECT_STREQ(Platform_rpi::board_soc_name(code(0x11, p, 2, maker)), processors[p]) << p;
      EXPECT_STREQ(Platform_rpi::board_model_name(code(0x11, p, 2, maker)), "4B");
    }
    for (unsigned m = 0; m < sizeof megabytes / sizeof *megabytes; ++m) {
      EXPECT_EQ(Platform_rpi::board_ram_mb(code(0x11, 3, m, maker)), megabytes[m]) << m;
      EXPECT_STREQ(Platform_rpi::board_model_name(code(0x11, 3, m, maker)), "4B");
    }
  }
  std::string out = capture_stdout([&] { Platform_rpi::print_board(code(0x15, 3, 0, 0) | 7); });
  EXPECT_EQ(out.substr(0, out.find('\n')), "  Raspberry Pi Model CM4S, Rev 1.7, 256MB, SoC BCM2711 [803157]");
}

// The ways out of the raw path without a platform (fault_exit.h), by the core alone: the Pi 3
// and 4 by their mini UARTs and the power-management watchdog at their peripheral bases, the
// Pi 5 by its PL011 debug UART and PSCI through the secure monitor; any other core by neither
// board file.
TEST(RpiFaultExit, EachBoardsUartAndResetByItsCore)
{
  struct Case { uint64_t midr; bool rpi, rpi5; Bare_uart uart; uint64_t uart_base;
                Fault_exit::Reset reset; uint64_t reset_base; };
  const Case cases[] = {
    {0x410FD030, true, false, Bare_uart::mini_uart, 0x3F215040, Fault_exit::pm_watchdog, 0x3F000000},
    {0x410FD080, true, false, Bare_uart::mini_uart, 0xFE215040, Fault_exit::pm_watchdog, 0xFE000000},
    {0x410FD0B0, false, true, Bare_uart::pl011, 0x107D001000, Fault_exit::psci_smc, 0},
    {0x410FD050, false, false, Bare_uart::none, 0, Fault_exit::no_reset, 0},
    {0x410FD070, false, false, Bare_uart::none, 0, Fault_exit::no_reset, 0},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.midr);
    Fault_exit a, b;
    EXPECT_EQ(rpi_fault_exit(c.midr, a), c.rpi);
    EXPECT_EQ(rpi5_fault_exit(c.midr, b), c.rpi5);
    Fault_exit const &e = c.rpi ? a : b;
    EXPECT_EQ(e.uart, c.uart);
    EXPECT_EQ(e.uart_base, c.uart_base);
    EXPECT_EQ(e.reset, c.reset);
    EXPECT_EQ(e.reset_base, c.reset_base);
  }
}

// A core no board file knows takes the firmware's device tree's way out (once relocated): the
// console of /chosen and the PSCI method of /psci (the virt tree: its PL011 at 0x09000000, SMC);
// a known core keeps its board's; no tree, nothing.
TEST(RpiFaultExit, AnUnknownCoreTakesTheDeviceTreesConsoleAndPsci)
{
  Dtb_fixture virt("uefi_virt");
  uint64_t const saved = boot_args[0];
  struct Case { uint64_t midr; const void *tree; Bare_uart uart; uint64_t base; Fault_exit::Reset reset; } const cases[] = {
    {0x411FD070, virt.blob(), Bare_uart::pl011, 0x09000000, Fault_exit::psci_smc},   // Cortex-A57
    {0x410FD034, virt.blob(), Bare_uart::mini_uart, 0x3F215040, Fault_exit::pm_watchdog},
    {0x411FD070, nullptr, Bare_uart::none, 0, Fault_exit::no_reset},
  };
  for (auto const &c : cases) {
    Board_scope scope(c.midr);
    boot_args[0] = reinterpret_cast<uintptr_t>(c.tree);
    Fault_exit const e = fault_exit_from_firmware();
    EXPECT_EQ(e.uart, c.uart) << std::hex << c.midr;
    EXPECT_EQ(e.uart_base, c.base);
    EXPECT_EQ(e.reset, c.reset);
  }
  boot_args[0] = saved;
}

// The watchdog reset on the registers themselves: PM_WDOG (peripheral base + 0x100024) the
// password 0x5A000000 with a time-out, then PM_RSTC (+ 0x10001C) with the password, its WRCFG
// field (bits 4-5) replaced by FULL_RESET 0x20 and its other bits kept.
TEST(RpiFaultExit, WatchdogResetOnTheRegistersThemselves)
{
  std::vector<uint32_t> pm(0x100028 / 4, 0);
  uint64_t const base = reinterpret_cast<uintptr_t>(pm.data());
  pm[0x10001C / 4] = 0x0000FF3F;
  pm_watchdog_reset_at(base);
  EXPECT_EQ(pm[0x100024 / 4] & 0xFF000000u, 0x5A000000u);
  EXPECT_NE(pm[0x100024 / 4] & 0xFFFFF, 0u);   // a time-out of some ticks
  EXPECT_EQ(pm[0x10001C / 4], 0x5A00FF2Fu);
  for (size_t i = 0; i < pm.size(); ++i) {
    if (i != 0x10001C / 4 && i != 0x100024 / 4) {
      ASSERT_EQ(pm[i], 0u) << std::hex << i * 4;
    }
  }
}

TEST(RpiReboot, WatchdogFiresAFullReset)
{
  // The watchdog's time-out first, then PM_RSTC with its WRCFG bits replaced by "full reset";
  // both with the password.
  Scripted_regs pm({W32(0x100024, 0x5A000008), R32(0x10001C, 0x0000FF3F),
                    W32(0x10001C, 0x5A00FF2F)});
  pm_watchdog_reset(pm);
  EXPECT_TRUE(pm.finished());
}

// ---- Raspberry Pi 5

TEST(Rpi5Init, Pl011ConsoleWithTheFirmwareLineSettings)
{
  Board_scope scope(midr_a76);
  On_buffer<Platform_rpi5> rpi5(0x107D001000);
  rpi5.init();

  // Base 0x107D001000, interrupt 153, shift 0, byte 0x13 = 2; no base baud or baud rate.
  EXPECT_EQ(kernel_uart_bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        153, 0, 0, 2, 0x00, 0x10, 0x00, 0x7D, 0x10, 0, 0, 0}));
  EXPECT_EQ(kernel_uart_flags, 0x700000u);
  EXPECT_NE(stdout_uart(), nullptr);
  auto reg32 = [&](unsigned off) { return *reinterpret_cast<uint32_t *>(rpi5.reg(off)); };
  EXPECT_EQ(reg32(0x30), 0x301u);   // CR: UART, TX and RX on
  EXPECT_EQ(reg32(0x24), 0u);       // IBRD and FBRD never written
  EXPECT_EQ(reg32(0x28), 0u);
}

TEST(Rpi5Reboot, PsciSystemReset)
{
  Platform_rpi5 rpi5;
  psci_calls.clear();
  psci_call_throws = true;   // the reset's spin behind the call is not reached
  try {
    rpi5.reboot();
  } catch (Psci_call_made const &) {
  }
  psci_call_throws = false;
  EXPECT_EQ(psci_calls, std::vector<uint64_t>{0x84000009});   // SYSTEM_RESET
}

// The release address fill_kernel_options writes at offset 0x2C of a kernel options page.
uint64_t release_addr_written(Platform_rpi5 &rpi5)
{
  Kernel_options options{};
  options.cpu_release_addr = 0x1111;
  rpi5.fill_kernel_options(&options);
  uint64_t v;
  memcpy(&v, reinterpret_cast<const uint8_t *>(&options) + 0x2C, 8);
  return v;
}

struct Other_module : Internal_module
{
  Other_module() : Internal_module("other") {}
  void fill_entry(Module_entry *) override {}
};

// A reboot with nothing (more) to try says so and stops: each case runs in a child process,
// which must print the line and then spin.
// - A Raspberry Pi whose init stopped before the board was known ("Unexpected CPU type"): the
//   watchdog's base is unknown, and nothing is written at a guessed one (0 + 0x100024 is no
//   device: a write kills the child with SIGSEGV on the host).
// - A PSCI reset that comes back (Raspberry Pi 5, UEFI machine with a conduit).
// - A UEFI machine whose tables name no PSCI conduit, the boot services ended.
TEST(Reboot, WithNothingLeftToTrySaysSoAndStops)
{
  struct Case
  {
    const char *what;
    std::function<void()> reboot;
    const char *line;
  } const cases[] = {
    { "Raspberry Pi, board unknown", [] { Platform_rpi().reboot(); },
      "No reset method known for this machine: stopped.\n" },
    { "Raspberry Pi 5", [] { Platform_rpi5().reboot(); },
      "PSCI SYSTEM_RESET returned: stopped.\n" },
    { "UEFI machine, SMC", [] {
        Platform_uefi uefi;
        uefi.psci = Psci_conduit::Smc;
        uefi.reboot();
      }, "PSCI SYSTEM_RESET returned: stopped.\n" },
    { "UEFI machine, no conduit", [] { Platform_uefi().reboot(); },
      "No reset method known for this machine: stopped.\n" },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Stop_seen seen = run_until_stopped(c.reboot, c.line);
    EXPECT_EQ(c.line, seen.out);
    EXPECT_TRUE(seen.stopped()) << "status " << seen.status;
  }
}

TEST(Rpi5DeviceTree, TreeFromTheRawEntryGivesModuleRamAndReleaseAddress)
{
  Test_platform_scope platform;   // a region conflict would end in the exit path
  Fresh_region_lists lists;
  Dtb_fixture f("dt_rpi5");
  boot_args[0] = f.addr();
  Platform_rpi5 rpi5;
  Other_module other;
  Internal_module_list modules;
  modules.push_front(&other);

  rpi5.attach_dt(modules);
  EXPECT_EQ(modules.head, &rpi5.fdt_module);
  EXPECT_EQ(rpi5.fdt_module.next, &other);
  EXPECT_EQ(modules.count, 2u);
  EXPECT_STREQ(rpi5.fdt_module.name, ".fdt");
  Module_entry entry{};
  rpi5.fdt_module.fill_entry(&entry);
  EXPECT_EQ(entry.mod_start, f.addr());
  EXPECT_EQ(entry.mod_end, f.addr() + f.size());

  EXPECT_EQ(capture_stdout([&] { rpi5.collect_ram(); }), "");
  EXPECT_EQ(entries(ram_list), (Regions{{0x0, 0x3FBFFFFF, ".ram", Region::Ram}}));
  EXPECT_EQ(entries(regions_list),
            (Regions{{0x0, 0x7FFFF, "atf@0", Region::Arch},
                     {f.addr(), f.addr() + f.size() - 1, ".dtb", Region::Root}}));

  EXPECT_EQ(release_addr_written(rpi5), 0xd8u);
  boot_args[0] = 0;
}

TEST(Rpi5DeviceTree, WithoutReleaseAddressOrTreeTheBaseDefaultApplies)
{
  fake_cpu.release_addr = 0;
  struct Case
  {
    const char *fixture;   // null: no tree handed over
    size_t misalign;
  } cases[] = {{"dt_cpus_psci", 0}, {"dt_rpi5", 4}, {nullptr, 0}};
  for (Case const &c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "no tree");
    std::unique_ptr<Dtb_fixture> f(c.fixture ? new Dtb_fixture(c.fixture, c.misalign) : nullptr);
    boot_args[0] = f ? f->addr() : 0;
    Platform_rpi5 rpi5;
    Internal_module_list modules;
    capture_stdout([&] { rpi5.attach_dt(modules); });
    EXPECT_EQ(modules.count, c.fixture && !c.misalign ? 1u : 0u);

    EXPECT_EQ(release_addr_written(rpi5), 0u);
    boot_args[0] = 0;
  }
}

TEST(Rpi5DeviceTree, CollectRamNeedsATree)
{
  Fresh_region_lists lists;
  Test_platform_scope platform;
  Platform_rpi5 rpi5;
  std::string out = run_to_exit([&] { rpi5.collect_ram(); });
  const std::string message = "This platform needs a device tree, please provide one.\n";
  EXPECT_EQ(out.substr(0, message.size()), message);
  EXPECT_EQ(ram_list.count(), 0u);
}

} // namespace
