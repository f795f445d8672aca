// Device-tree access over compiled fixtures (tests/fixtures/dts): memory nodes, reserved
// memory, translation through bus ranges, release addresses, header checks and messages.
#include <gtest/gtest.h>
#include <pthread.h>
#include <functional>
#include <string>
#include <vector>

#include <libfdt.h>

#include "dt.h"
#include "dtb_fixture.h"
#include "fresh_region_lists.h"
#include "test_platform.h"

namespace {

using Regions = std::vector<Region_entry>;

Dt tree_of(Dtb_fixture const &f)
{
  Dt dt;
  dt.init(f.blob());
  EXPECT_EQ(dt.fdt, f.blob());
  return dt;
}

TEST(DtSetupMemory, MemoryNodesReservedMemoryAndBlobBecomeRegions)
{
  Test_platform_scope platform;   // a region conflict would end in the exit path
  Fresh_region_lists lists;
  Dtb_fixture f("dt_memory");
  Dt dt = tree_of(f);
  std::string out = capture_stdout([&] { dt.setup_memory(); });

  EXPECT_EQ(entries(ram_list), (Regions{
    {0x0, 0x0FFFFFFF, ".ram", Region::Ram},           // status absent; memory@8000 dropped
    {0x110000000, 0x110000FFF, ".ram", Region::Ram},  // "okay", both entries
    {0x120000000, 0x120001FFF, ".ram", Region::Ram},
    {0x130000000, 0x130000FFF, ".ram", Region::Ram},  // "ok"
    {0x150000000, 0x150000FFF, ".ram", Region::Ram},  // status without value
    {0x190000000, 0x190000FFF, ".ram", Region::Ram},  // after the two unusable entries
  }));
  EXPECT_EQ(entries(regions_list), (Regions{
    {0x1000, 0x1FFF, "firmware@1000", Region::Arch},
    {0x5000, 0x50FF, "two@5000", Region::Arch},
    {0x6000, 0x61FF, "two@5000", Region::Arch},
    {f.addr(), f.addr() + f.size() - 1, ".dtb", Region::Root},
  }));
  // Reserved-memory names are not copied: they point into the blob.
  EXPECT_TRUE(f.contains(regions_list.begin()[0].name()));

  EXPECT_EQ(out,
    "DT[memory@150000000]: Property 'status' does not hold a valid string."
    "DT[memory@180000000]: Skipping reg entry 0: size 0.\n"
    "DT[memory@180000000]: Skipping reg entry 1: 0xfffffffffffff000 + 0x2000 passes the end "
    "of the address space.\n"
    "DT[bus3]: Unsupported value for address/size cells: 3/1\n");
}

TEST(DtSetupMemory, RegEntriesAreTranslatedThroughEveryBus)
{
  Test_platform_scope platform;
  Fresh_region_lists lists;
  Dtb_fixture f("dt_bus");
  Dt dt = tree_of(f);
  std::string out = capture_stdout([&] { dt.setup_memory(); });

  EXPECT_EQ(entries(ram_list), (Regions{
    {0x7E200000, 0x7E200FFF, ".ram", Region::Ram},    // empty ranges below soc: unchanged
    {0x100000000, 0x100000FFF, ".ram", Region::Ram},  // the range's first page
    {0x100100000, 0x100100FFF, ".ram", Region::Ram},  // 0x7e100000 through soc's range
    {0x100FFF000, 0x100FFFFFF, ".ram", Region::Ram},  // the range's last page, an exact fit
  }));
  EXPECT_EQ(out, "DT[odd]: Unexpected ranges property size.\n");
}

// How deep buses nest is the blob's choice: a memory node below 2000 buses, each mapping its
// children one to one, is translated on a stack of 128 KiB (the loader's own is 64 KiB), since
// the translation takes no stack per bus.  The blob is made with the library's writer.
TEST(DtSetupMemory, DeeplyNestedBusesNeedNoStackPerBus)
{
  std::vector<uint64_t> words(1 << 17);
  void *blob = words.data();
  auto cells = [&] {
    fdt_property_u32(blob, "#address-cells", 1);
    fdt_property_u32(blob, "#size-cells", 1);
  };
  ASSERT_EQ(fdt_create(blob, int(words.size() * 8)), 0);
  fdt_finish_reservemap(blob);
  fdt_begin_node(blob, "");
  cells();
  unsigned const depth = 2000;
  fdt32_t const ranges[3] = {cpu_to_fdt32(0), cpu_to_fdt32(0), cpu_to_fdt32(0x80000000)};
  for (unsigned i = 0; i < depth; ++i) {
    fdt_begin_node(blob, "bus");
    cells();
    fdt_property(blob, "ranges", ranges, sizeof(ranges));
  }
  fdt_begin_node(blob, "memory@1000");
  fdt_property_string(blob, "device_type", "memory");
  fdt32_t const reg[2] = {cpu_to_fdt32(0x1000), cpu_to_fdt32(0x1000)};
  fdt_property(blob, "reg", reg, sizeof(reg));
  for (unsigned i = 0; i < depth + 2; ++i)
    fdt_end_node(blob);
  ASSERT_EQ(fdt_finish(blob), 0);

  Test_platform_scope platform;
  Fresh_region_lists lists;
  Dt dt;
  dt.init(blob);
  ASSERT_EQ(dt.fdt, blob);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  auto run = [](void *tree) -> void * {
    static_cast<Dt *>(tree)->setup_memory();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &dt), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(entries(ram_list), (Regions{{0x1000, 0x1FFF, ".ram", Region::Ram}}));
}

TEST(DtCpuReleaseAddr, OneAddressForAllSpinTableCpus)
{
  constexpr uint64_t none = Dt::no_release_addr;
  const char *sorry =
    "Sorry: Target uses core-specific CPU release addresses, but only one currently supported.\n";
  struct Case
  {
    const char *fixture;
    uint64_t expected;
    std::string out;
  } cases[] = {
    {"dt_rpi5", 0xd8, ""},
    // 0xe0 differs, cpu@3 has none; the one-cell 0xd8 of cpu@2 agrees.
    {"dt_cpus_differ", 0xd8, std::string("DT[cpu@1]: ") + sorry + "DT[cpu@3]: " + sorry},
    // The scan stops at the first CPU without a spin table.
    {"dt_cpus_psci", none, ""},
    {"dt_memory", none, ""},   // no /cpus
  };
  for (Case const &c : cases) {
    Dtb_fixture f(c.fixture);
    Dt dt = tree_of(f);
    uint64_t v = 0;
    std::string out = capture_stdout([&] { v = dt.cpu_release_addr(); });
    EXPECT_EQ(v, c.expected) << c.fixture;
    EXPECT_EQ(out, c.out) << c.fixture;
  }
}

TEST(DtInit, BlobsThatFailTheHeaderOrStructureCheckAreDropped)
{
  Dtb_fixture unaligned("dt_rpi5", 4);
  Dtb_fixture bad_magic("dt_rpi5");
  bad_magic.blob()[0] ^= 0xFF;
  // The root node's first property (behind its begin token and empty name) gets the length
  // -12, which would walk the library's property search back onto the same property for ever.
  Dtb_fixture looping("dt_rpi5");
  auto be32_at = [&](uint32_t off) {
    const uint8_t *p = looping.blob() + off;
    return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  uint32_t const prop = be32_at(8) + 8;
  EXPECT_EQ(be32_at(prop), 3u);   // FDT_PROP
  looping.blob()[prop + 4] = looping.blob()[prop + 5] = looping.blob()[prop + 6] = 0xFF;
  looping.blob()[prop + 7] = 0xF4;

  struct Case
  {
    const void *blob;
    std::string out;
  } cases[] = {
    {unaligned.blob(), "DT: FDT sanity check failed: FDT_ERR_ALIGNMENT (-19)\n"},
    {bad_magic.blob(), "DT: FDT sanity check failed: FDT_ERR_BADMAGIC (-9)\n"},
    {looping.blob(), "DT: FDT sanity check failed: FDT_ERR_BADSTRUCTURE (-11)\n"},
  };
  for (Case const &c : cases) {
    Dt dt;
    EXPECT_EQ(capture_stdout([&] { dt.init(c.blob); }), c.out);
    EXPECT_EQ(dt.fdt, nullptr);
  }

  // A null blob leaves a known tree alone.
  Dtb_fixture good("dt_rpi5");
  Dt dt = tree_of(good);
  dt.init(nullptr);
  EXPECT_EQ(dt.fdt, good.blob());
}

TEST(DtCells, NumbersWiderThan64BitsKeepTheirLastTwoCells)
{
  // Three cells, placed off any 4-byte boundary.
  uint8_t bytes[1 + 12] = {0, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  uint64_t v = 0;
  std::string out = capture_stdout([&] { v = read_cells(bytes + 1, 3); });
  EXPECT_EQ(v, 0x123456789ABCDEF0ull);
  EXPECT_EQ(out, "DT: Cell size 12 larger than provided storage type 8!\n");
  EXPECT_EQ(read_cells(bytes + 5, 2), 0x123456789ABCDEF0ull);
}

TEST(DtArrayProp, ReadingOutsideTheTableFailsItsAssertions)
{
  uint8_t cells[6 * 4] = {};
  Dt::Array_prop<2> reg;
  reg.init(cells, 6, {2, 1});   // two entries
  Dt::Array_prop<3> ranges;
  ranges.init(cells, 6, {1, 1, 1});

  const std::string fn = "T Dt::Array_prop<N>::get(unsigned int, unsigned int) const "
                        "[with T = long long unsigned int; unsigned int N = ";
  struct Case
  {
    std::function<void()> read;
    std::string first_line;
  } cases[] = {
    {[&] { reg.get(2, 0); }, "dt:69: " + fn + "2]: Assertion `element < elements()' failed.\n"},
    {[&] { ranges.get(0, 3); }, "dt:68: " + fn + "3]: Assertion `cell < N' failed.\n"},
  };
  Test_platform_scope scope;
  for (Case const &c : cases) {
    std::string out = run_to_exit(c.read);
    EXPECT_EQ(out.substr(0, c.first_line.size()), c.first_line);
  }
}

TEST(DtNode, MessagePrefixNamesTheNode)
{
  Dtb_fixture f("dt_rpi5");
  Dt dt = tree_of(f);
  std::string out = capture_stdout([&] {
    dt.node_by_path("/").info("a\n");
    dt.node_by_path("/cpus/cpu@1").info("b\n");
    dt.node_by_path("/nowhere").info("c\n");
  });
  EXPECT_EQ(out, "DT[/]: a\nDT[cpu@1]: b\nDT[@-1]: c\n");
}

TEST(DtDump, EveryByteOfTheBlobInHex)
{
  Dtb_fixture f("dt_cpus_psci");
  Dt dt = tree_of(f);
  std::string expected = "DT: Dumping device tree:\n";
  char byte[4];
  for (size_t i = 0; i < f.size(); ++i) {
    snprintf(byte, sizeof(byte), "%02x ", f.blob()[i]);
    expected += byte;
  }
  EXPECT_EQ(capture_stdout([&] { dt.dump(); }), expected + "\n");
}

} // namespace
