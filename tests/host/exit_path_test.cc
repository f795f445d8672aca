// The exit path (panic, assertion, exit procedure) and platform selection.
#include <gtest/gtest.h>
#include <string.h>

#include "console.h"
#include "fake_cpu.h"
#include "fresh_region_lists.h"
#include "kernel_options.h"
#include "le_put.h"
#include "panic.h"
#include "platform.h"
#include "test_platform.h"

namespace {

const char key_prompt[] = "\n\e[1mKey press reboots...\e[m\n";

TEST(ExitPath, PanicPrintsMessagePromptAndRebootsWithCode1)
{
  Test_platform_scope scope;
  set_stdout_uart(nullptr);  // no console: the key wait returns at once
  int code = 0;
  std::string out = run_to_exit([] { panic("No kernel module available"); }, &code);
  EXPECT_EQ(out, std::string("No kernel module available\n") + key_prompt + "Rebooting.\n\n");
  EXPECT_EQ(code, 1);
}

TEST(ExitPath, AssertionNamesFileLineFunctionAndExpression)
{
  Test_platform_scope scope;
  std::string out = run_to_exit([] { assert_fail("size > 0", "region", 42, "void f(int)"); });
  EXPECT_EQ(out.substr(0, out.find(key_prompt)),
            "region:42: void f(int): Assertion `size > 0' failed.\nAssertion\n");
  out = run_to_exit([] { assert_fail("x", "startup", 1, nullptr); });
  EXPECT_EQ(out.substr(0, out.find('\n')), "startup:1: ?function?: Assertion `x' failed.");
}

TEST(ExitPath, AssertMacroReportsTheExpressionTextItWasGiven)
{
  Test_platform_scope scope;
  std::string out = run_to_exit([] {
    unsigned mods_count = 129;
    WZ_ASSERT_AT(mods_count <= 128, "mbi->mods_count <= 128", "startup", 824);
  });
  EXPECT_EQ(out.rfind("startup:824: ", 0), 0u) << out;
  EXPECT_NE(out.find(": Assertion `mbi->mods_count <= 128' failed.\nAssertion\n"),
            std::string::npos) << out;
}

TEST(ExitPath, ExitCodesReachTheReset)
{
  Test_platform_scope scope;
  for (int c : {5, -100}) {
    int code = 0;
    std::string out = run_to_exit([c] { boot_exit(c); }, &code);
    EXPECT_EQ(out, std::string(key_prompt) + "Rebooting.\n\n");
    EXPECT_EQ(code, c);
  }
}

TEST(ExitPath, ReturningKernelEndsWithCodeMinus100)
{
  Test_platform_scope scope;
  fake_cpu.entered.clear();
  int code = 0;
  run_to_exit([&] { scope.platform.start_kernel(0x200000); }, &code);
  ASSERT_EQ(fake_cpu.entered.size(), 1u);
  EXPECT_EQ(fake_cpu.entered[0], 0x200000u);
  EXPECT_EQ(code, -100);
}

struct Selection_case
{
  std::vector<int> accepts;   // per table entry: -1 null, 0 refuses, 1 accepts
  int selected;               // index of the selected entry, -1 none
};

TEST(PlatformSelection, FirstAcceptingEntryIsSelectedAndInitialisedOnce)
{
  const Selection_case cases[] = {
    {{1, 1}, 0},
    {{0, 1}, 1},
    {{-1, 1}, 1},     // a null entry is skipped
    {{-1, 0, 0}, -1}, // nobody accepts: no platform, nothing initialised
    {{}, -1},
  };
  for (auto const &c : cases) {
    std::vector<Test_platform> platforms(c.accepts.size());
    std::vector<Platform_arm *> table;
    for (size_t i = 0; i < c.accepts.size(); ++i) {
      platforms[i].accept = c.accepts[i] == 1;
      table.push_back(c.accepts[i] < 0 ? nullptr : &platforms[i]);
    }
    Platform_arm *saved = current_platform;
    current_platform = nullptr;
    select_platform(table.data(), unsigned(table.size()));
    Platform_arm *want = c.selected < 0 ? nullptr : &platforms[c.selected];
    EXPECT_EQ(current_platform, want);
    for (size_t i = 0; i < platforms.size(); ++i)
      EXPECT_EQ(platforms[i].init_calls, int(i) == c.selected ? 1u : 0u);
    // init runs as the current platform: a panic in it must reach this platform's reset.
    if (want) {
      EXPECT_EQ(static_cast<Test_platform *>(want)->current_at_init, want);
    }
    current_platform = saved;
  }
}

// The base's fill_kernel_options: a barrier, then the linked release address (0 when the link
// has none) into the unaligned field at 0x2C, least significant byte first.
TEST(PlatformBase, FillKernelOptionsStoresTheLinkedReleaseAddressBehindABarrier)
{
  Test_platform p;
  Fake_cpu const saved = fake_cpu;
  for (uint64_t linked : {uint64_t(0x0102030405060708), uint64_t(0)}) {
    fake_cpu.release_addr = linked;
    fake_cpu.barriers = 0;
    uint8_t page[sizeof(Kernel_options)];
    memset(page, 0xEE, sizeof page);
    p.fill_kernel_options(reinterpret_cast<Kernel_options *>(page));
    uint8_t want[8];
    put_le(want, 8, linked);
    EXPECT_EQ(memcmp(page + 0x2C, want, 8), 0) << std::hex << linked;
    EXPECT_EQ(page[0x2B], 0xEE);
    EXPECT_EQ(page[0x34], 0xEE);
    EXPECT_EQ(fake_cpu.barriers, 1u);
  }
  fake_cpu = saved;
}

// The base's reserve_cpu_boot: the linked block of secondary-CPU code as ".cpu_boot", a Root
// region that may overlap what is there (it lies inside the loader's own range); nothing
// without a block, and an empty block fails the region assertion.
TEST(PlatformBase, ReserveCpuBootEntersTheLinkedBlock)
{
  Test_platform_scope scope;
  Fresh_region_lists lists;
  Fake_cpu const saved = fake_cpu;
  regions_list.add(Region(0x80000, 0x8ffff, ".bootstrap", Region::Boot));

  fake_cpu.cpu_boot = {0, 0};
  scope.platform.reserve_cpu_boot();
  EXPECT_EQ(regions_list.count(), 1u);

  fake_cpu.cpu_boot = {0x80400, 0x80500};
  scope.platform.reserve_cpu_boot();
  ASSERT_EQ(entries(regions_list), (std::vector<Region_entry>{{0x80400, 0x804ff, ".cpu_boot", Region::Root},
                                                              {0x80000, 0x8ffff, ".bootstrap", Region::Boot}}));
  EXPECT_EQ(regions_list.begin()[0].sub_type(), 0u);
  EXPECT_FALSE(regions_list.begin()[0].kip_flag());

  fake_cpu.cpu_boot = {0x80400, 0x80400};
  std::string out = run_to_exit([&] { scope.platform.reserve_cpu_boot(); });
  EXPECT_NE(out.find(": Assertion `size > 0' failed.\n"), std::string::npos) << out;
  fake_cpu = saved;
}

TEST(PlatformBase, DefaultsOfThePlatformBase)
{
  Test_platform p;
  EXPECT_EQ(p.kernel_type, EL_Support::Unknown);
  EXPECT_EQ(p.num_nodes(), 1u);
  EXPECT_EQ(p.first_node(), 0u);
  EXPECT_EQ(p.current_node(), 0u);
  for (uint64_t a : {uint64_t(0), uint64_t(0x80000), ~uint64_t(0)}) {
    EXPECT_EQ(p.to_phys(a), a);
    EXPECT_EQ(p.to_virt(p.to_phys(a)), a);
  }
}

} // namespace
