// The raw entry's copy phase: the identity map it builds (read back by a table walk as the
// processor would do it), the register values it asks for at each exception level, that it
// gives back exactly the registers it found, and when it stays out.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "cmdline.h"
#include "copy_phase.h"
#include "fresh_region_lists.h"
#include "identity_map.h"
#include "image_info_fake.h"
#include "mmu_fake.h"
#include "sysregs_fake.h"
#include "test_platform.h"

namespace {

using namespace Identity_map;

// Expected values are the architecture's (the Arm ARM's VMSAv8-64 descriptors with the 4 KiB
// granule, and MAIR_ELx), never the header's constants, so that a wrong constant fails.
constexpr uint64_t output_address = 0x0000fffffffff000;  // bits 47-12
constexpr uint64_t attr_indx = 7ull << 2;                 // lower attributes, bits 4-2
constexpr uint64_t ap = 3ull << 6;                        // 0: read/write at the running level
constexpr uint64_t sh = 3ull << 8, inner_shareable = 3ull << 8;
constexpr uint64_t af = 1ull << 10;
constexpr uint64_t pxn = 1ull << 53, uxn_xn = 1ull << 54;  // XN at EL2 and EL3 is bit 54
// The MAIR the phase programs (checked against this literal below): Attr0 0x00 is
// Device-nGnRnE, Attr1 0xff normal inner and outer write-back non-transient, read and write
// allocate.  A descriptor's AttrIndx is judged by the attribute it selects from it.
constexpr uint64_t mair_programmed = 0xff00;
constexpr uint64_t mair_device_ngnrne = 0x00, mair_normal_wb = 0xff;

// What a stage 1 walk (4 KiB granule, 39-bit input, start at level 1) finds for an address.
struct Walk
{
  bool valid = false;
  uint64_t output = 0;
  unsigned attr = 0;
  uint64_t leaf = 0;
};

Walk walk(Table const *root, uint64_t address)
{
  Walk w;
  if (address >= input_limit)
    return w;  // beyond T0SZ: a translation fault before any table is read
  Table const *t = root;
  for (unsigned level = 1; level <= 3; ++level) {
    unsigned shift = 39 - 9 * level;
    uint64_t e = (*t)[(address >> shift) & 511];
    if (!(e & 1))
      return w;
    if (level < 3 && (e & 3) == 3) {
      t = reinterpret_cast<Table const *>(e & output_address);
      continue;
    }
    if (level == 3 && (e & 3) != 3)
      return w;  // a level 3 entry of type block is invalid
    w.valid = true;
    w.leaf = e;
    w.attr = unsigned((e & attr_indx) >> 2);
    w.output = (e & output_address & ~((1ull << shift) - 1)) | (address & ((1ull << shift) - 1));
    return w;
  }
  return w;
}

enum Expect { Normal_rw, Device_xn, No_entry };

struct Probe
{
  uint64_t address;
  Expect expect;
};

// Checks identity and attributes at each probe.
void expect_map(Table const *root, std::vector<Probe> const &probes, uint64_t xn)
{
  for (Probe const &p : probes) {
    SCOPED_TRACE(testing::Message() << std::hex << "address 0x" << p.address);
    Walk w = walk(root, p.address);
    if (p.expect == No_entry) {
      EXPECT_FALSE(w.valid);
      continue;
    }
    ASSERT_TRUE(w.valid);
    EXPECT_EQ(p.address, w.output);
    EXPECT_EQ(af, w.leaf & af);
    uint64_t const attr = (mair_programmed >> (8 * w.attr)) & 0xff;
    if (p.expect == Normal_rw) {
      EXPECT_EQ(mair_normal_wb, attr);
      EXPECT_EQ(inner_shareable, w.leaf & sh);
      EXPECT_EQ(0u, w.leaf & (pxn | uxn_xn));  // executable
      EXPECT_EQ(0u, w.leaf & ap);
    } else {
      EXPECT_EQ(mair_device_ngnrne, attr);
      EXPECT_EQ(xn, w.leaf & (pxn | uxn_xn));
    }
  }
}

alignas(4096) Table pool[8];

constexpr uint64_t gib = 1ull << 30, mib = 1ull << 20;

TEST(Identity_map, Ram_is_normal_memory_everything_else_device_up_to_the_address_limit)
{
  struct Case
  {
    const char *what;
    std::vector<Range> normal;
    uint64_t pa_limit;
    unsigned tables;  // tables the map takes
    std::vector<Probe> probes;
  } const cases[] = {
      {"Raspberry Pi 3: RAM [0, 0x3bffffff], the loader inside it",
       {{0, 0x3bffffff}, {0x80000, 0xd3fff}}, 1ull << 40, 2,
       {{0, Normal_rw}, {0x80000, Normal_rw}, {0x3bffffff, Normal_rw}, {0x3c000000, Device_xn},
        {0x3f215040, Device_xn}, {0x40000000, Device_xn}, {(1ull << 39) - 1, Device_xn},
        {1ull << 39, No_entry}}},
      {"Raspberry Pi 4, 8 GiB: RAM in three ranges, peripherals below 4 GiB",
       {{0, 0x3b3fffff}, {0x40000000, 0xfbffffff}, {0x100000000, 0x1ffffffff}}, 1ull << 44, 3,
       {{0x3b3fffff, Normal_rw}, {0x3b400000, Device_xn}, {0x40000000, Normal_rw},
        {0xfbffffff, Normal_rw}, {0xfc000000, Device_xn}, {0xfe215040, Device_xn},
        {0x100000000, Normal_rw}, {0x1ffffffff, Normal_rw}, {0x200000000, Device_xn}}},
      {"-mem= range off page boundaries: whole pages only, [0x40001000, 0x40007fff]",
       {{0x40000700, 0x400087ff}}, 1ull << 40, 3,
       {{0x40000fff, Device_xn}, {0x40001000, Normal_rw}, {0x40007fff, Normal_rw},
        {0x40008000, Device_xn}, {0x40200000, Device_xn}}},
      {"ranges holding no whole page map nothing",
       {{0x40000010, 0x40000ff0}, {0x40001010, 0x40002ff0}}, 1ull << 40, 1,
       {{0x40000010, Device_xn}, {0x40001010, Device_xn}, {0x40002010, Device_xn}}},
      {"the loader's image outside the RAM list",
       {{0, gib - 1}, {0x80000000, 0x80040fff}}, 1ull << 40, 3,
       {{gib - 1, Normal_rw}, {gib, Device_xn}, {0x7fffffff, Device_xn},
        {0x80000000, Normal_rw}, {0x80040fff, Normal_rw}, {0x80041000, Device_xn}}},
      {"a whole gigabyte after a part of it: one block, the split no longer used",
       {{2 * gib + 2 * mib, 2 * gib + 4 * mib - 1}, {2 * gib, 3 * gib - 1}}, 1ull << 40, 2,
       {{2 * gib, Normal_rw}, {3 * gib - 1, Normal_rw}, {3 * gib, Device_xn}}},
      {"RAM up to the top of the input address space, PA limit 48 bits",
       {{510 * gib, (1ull << 39) - 1}}, 1ull << 48, 1,
       {{510 * gib - 1, Device_xn}, {510 * gib, Normal_rw}, {(1ull << 39) - 1, Normal_rw}}},
      {"32-bit physical addresses: nothing above 4 GiB",
       {{0, 0xefffffff}}, 1ull << 32, 2,
       {{0xefffffff, Normal_rw}, {0xf0000000, Device_xn}, {0xffffffff, Device_xn},
        {0x100000000, No_entry}}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Builder b(pool, 8, c.pa_limit, desc_xn_el2);
    Table *root = b.build(c.normal.data(), unsigned(c.normal.size()));
    ASSERT_EQ(&pool[0], root);
    EXPECT_EQ(c.tables, b.tables_used());
    expect_map(root, c.probes, uxn_xn);
  }
}

TEST(Identity_map, No_map_above_the_limits_or_beyond_its_tables)
{
  struct Case
  {
    const char *what;
    std::vector<Range> normal;
    uint64_t pa_limit;
    unsigned pool_size;
  } const cases[] = {
      {"RAM above the physical address limit", {{0, gib - 1}, {4 * gib, 5 * gib - 1}}, 1ull << 32, 8},
      {"RAM running past the limit", {{3 * gib, 4 * gib}}, 1ull << 32, 8},
      {"RAM above the input address space", {{1ull << 39, (1ull << 39) + gib - 1}}, 1ull << 48, 8},
      {"a range on the last page of the address space", {{~0ull - 10, ~0ull}}, 1ull << 48, 8},
      {"a level 3 table needed, two tables there", {{0x40000000, 0x40000fff}}, 1ull << 40, 2},
      {"no table at all", {{0, gib - 1}}, 1ull << 40, 0},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Builder b(pool, c.pool_size, c.pa_limit, desc_xn_el2);
    EXPECT_EQ(nullptr, b.build(c.normal.data(), unsigned(c.normal.size())));
  }
}

// ---------------------------------------------------------------------------- the phase --

constexpr uint64_t sctlr_reset_el2 = 0x30c50830;  // SCTLR_EL2's RES1 bits, MMU and caches off
constexpr uint64_t sctlr_m = 1, sctlr_a = 2, sctlr_c = 4, sctlr_i = 1ull << 12,
                   sctlr_wxn = 1ull << 19;

class Copy_phase : public testing::Test
{
protected:
  Fresh_region_lists lists;
  Fake_mmu saved_mmu = fake_mmu;
  uint64_t saved_el = fake_sysreg(Sysreg::CurrentEL);
  uint64_t saved_mmfr0 = fake_sysreg(Sysreg::ID_AA64MMFR0_EL1);

  void SetUp() override
  {
    fake_mmu = Fake_mmu();
    ram_list.add(Region(0, 0x3bffffff, ".board", Region::Ram));
    // The loader's image outside the RAM list (as with -mem= elsewhere).
    fake_image_info.base = 0x80000000;
    fake_image_info.own_end = 0x80020000;
    fake_image_info.image_end = 0x80054000;
  }
  void TearDown() override
  {
    fake_mmu = saved_mmu;
    fake_sysreg(Sysreg::CurrentEL) = saved_el;
    fake_sysreg(Sysreg::ID_AA64MMFR0_EL1) = saved_mmfr0;
    fake_image_info = Fake_image_info();
  }
};

TEST_F(Copy_phase, Map_and_controls_for_each_exception_level_and_the_registers_given_back)
{
  // TCR: T0SZ 25 (bits 5-0), IRGN0 and ORGN0 write-back (bits 8, 10), SH0 inner shareable
  // (bits 13-12), TG0 4 KiB (0); one range: PS in bits 18-16 and RES1 bits 23 and 31; two
  // ranges: EPD1 (bit 23), TG1 4 KiB (2 in bits 31-30), IPS in bits 34-32.
  // FP/SIMD: CPTR_EL2 and CPTR_EL3 trap with TFP (bit 10); CPACR_EL1, and CPTR_EL2 with E2H,
  // let the level use it with FPEN (bits 21-20) = 3.
  struct Case
  {
    const char *what;
    uint64_t current_el, hcr, pa_range, sctlr_before, tcr, device_xn, fp_before, fp_want;
  } const cases[] = {
      {"EL2, 40-bit PA", 0x8, 0, 2, sctlr_reset_el2, 0x80823519, uxn_xn, 0x37ff, 0x33ff},
      {"EL2 with E2H, 44-bit PA", 0x8, 1ull << 34, 4, sctlr_reset_el2, 0x480803519, pxn | uxn_xn,
       0x0, 0x300000},
      {"EL1, 36-bit PA, WXN and A set before", 0x4, 0, 1, 0x30d00800 | sctlr_wxn | sctlr_a,
       0x180803519,
       pxn | uxn_xn, 0x100000, 0x300000},
      {"EL3, 48-bit PA", 0xc, 0, 5, sctlr_reset_el2, 0x80853519, uxn_xn, 0x400, 0},
      {"EL2, 52-bit PA: asks for 48", 0x8, 0, 6, sctlr_reset_el2, 0x80853519, uxn_xn, 0x0,
       0x0},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    fake_mmu = Fake_mmu();
    fake_sysreg(Sysreg::CurrentEL) = c.current_el;
    fake_sysreg(Sysreg::ID_AA64MMFR0_EL1) = 0x1120 | c.pa_range;
    Mmu_state const before{c.sctlr_before, 0x1234, 0x44, 0x5000, c.fp_before, c.hcr};
    fake_mmu.regs = before;

    std::string out = capture_stdout([] { begin_copy_phase(read_loader_options("bootstrap -modaddr 0x01100000")); });
    EXPECT_EQ("", out);
    ASSERT_EQ(1u, fake_mmu.enabled.size());
    Mmu_state const &want = fake_mmu.enabled[0];
    EXPECT_EQ((c.sctlr_before | sctlr_m | sctlr_c | sctlr_i) & ~(sctlr_wxn | sctlr_a), want.sctlr);
    EXPECT_EQ(c.tcr, want.tcr);
    EXPECT_EQ(0xff00u, want.mair);
    EXPECT_EQ(c.fp_want, want.fp_control);
    EXPECT_TRUE(simd_block_copies);
    auto const *root = reinterpret_cast<Table const *>(want.ttbr0);
    expect_map(root, {{0, Normal_rw}, {0x3bffffff, Normal_rw}, {0x3f215040, Device_xn},
                      {0x80000000, Normal_rw}, {0x80053fff, Normal_rw}, {0x80054000, Device_xn}},
               c.device_xn);

    end_copy_phase();
    EXPECT_FALSE(simd_block_copies);
    ASSERT_EQ(1u, fake_mmu.disabled.size());
    Mmu_state const &back = fake_mmu.disabled[0];
    EXPECT_EQ(before.sctlr, back.sctlr);
    EXPECT_EQ(before.tcr, back.tcr);
    EXPECT_EQ(before.mair, back.mair);
    EXPECT_EQ(before.ttbr0, back.ttbr0);
    EXPECT_EQ(before.fp_control, back.fp_control);
    end_copy_phase();  // once only
    EXPECT_EQ(1u, fake_mmu.disabled.size());
  }
}

// Runs the phase at EL2 with 40-bit physical addresses over the lists as they are; the root of
// the map it enabled, or null (with what it printed) when it did not.
Table const *begin_at_el2(std::string *printed)
{
  fake_mmu = Fake_mmu();
  fake_mmu.regs.sctlr = sctlr_reset_el2;
  fake_sysreg(Sysreg::CurrentEL) = 0x8;
  fake_sysreg(Sysreg::ID_AA64MMFR0_EL1) = 2;
  *printed = capture_stdout([] { begin_copy_phase(read_loader_options("bootstrap")); });
  if (fake_mmu.enabled.size() != 1)
    return nullptr;
  return reinterpret_cast<Table const *>(fake_mmu.enabled[0].ttbr0);
}

TEST_F(Copy_phase, Whole_pages_of_reserved_ranges_stay_device_memory_everything_the_boot_uses_normal)
{
  // Reserved ranges are Arch entries of the regions list; the other entries (the device tree,
  // the module records) are memory the boot reads or writes.  The loader's image is 0x34000
  // bytes from its base.
  struct Case
  {
    const char *what;
    std::vector<Range> ram;
    std::vector<Range> reserved;
    std::vector<Range> boot;
    uint64_t loader_base;
    std::vector<Probe> probes;
  } const cases[] = {
      {"Raspberry Pi 5: the secure firmware's atf@0 [0, 0x7ffff] below the loader",
       {{0, 0x3fbfffff}}, {{0, 0x7ffff}}, {{0x2000000, 0x200ffff}, {0x2010000, 0x2010fff}},
       0x80000,
       {{0, Device_xn}, {0x7ffff, Device_xn}, {0x80000, Normal_rw}, {0xb3fff, Normal_rw},
        {0x2000000, Normal_rw}, {0x2010fff, Normal_rw}, {0x3fbfffff, Normal_rw},
        {0x3fc00000, Device_xn}}},
      {"Raspberry Pi 3 and 4: the other cores' spin page [0, 0xfff]",
       {{0, 0x3bffffff}}, {{0, 0xfff}}, {}, 0x80000,
       {{0, Device_xn}, {0xfff, Device_xn}, {0x1000, Normal_rw}, {0x7ffff, Normal_rw},
        {0x80000, Normal_rw}, {0x3bffffff, Normal_rw}}},
      {"[0x10000800, 0x100047ff] off page boundaries: [0x10001000, 0x10003fff] device, the "
       "pages it shares with the records normal",
       {{0, 0x3bffffff}}, {{0x10000800, 0x100047ff}}, {{0x10000000, 0x100007ff},
       {0x10004800, 0x10005fff}}, 0x80000,
       {{0x10000000, Normal_rw}, {0x10000800, Normal_rw}, {0x10000fff, Normal_rw},
        {0x10001000, Device_xn}, {0x10003fff, Device_xn}, {0x10004000, Normal_rw},
        {0x100047ff, Normal_rw}, {0x10004800, Normal_rw}, {0x10005fff, Normal_rw},
        {0x10006000, Normal_rw}}},
      {"[0x10000800, 0x100017ff] holds no whole page: all normal",
       {{0, 0x3bffffff}}, {{0x10000800, 0x100017ff}}, {}, 0x80000,
       {{0x10000800, Normal_rw}, {0x10000fff, Normal_rw}, {0x10001000, Normal_rw},
        {0x100017ff, Normal_rw}}},
      {"one range over two whole RAM ranges and past them",
       {{0, 0x3bffffff}, {0x40000000, 0x4fffffff}, {0x50000000, 0x5fffffff}},
       {{0x40000000, 0x6fffffff}}, {}, 0x80000,
       {{0x3bffffff, Normal_rw}, {0x40000000, Device_xn}, {0x4fffffff, Device_xn},
        {0x50000000, Device_xn}, {0x5fffffff, Device_xn}, {0x6fffffff, Device_xn}}},
      {"a reserved range over the loader's image: the image stays normal",
       {{0, 0x3bffffff}}, {{0x80000, 0xfffff}}, {}, 0x80000,
       {{0x7ffff, Normal_rw}, {0x80000, Normal_rw}, {0xb3fff, Normal_rw},
        {0xb4000, Device_xn}, {0xfffff, Device_xn}, {0x100000, Normal_rw}}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh_region_lists::reset();
    for (Range const &r : c.ram)
      ram_list.add(Region(r.first, r.last, ".ram", Region::Ram));
    for (Range const &r : c.reserved)
      regions_list.add(Region(r.first, r.last, ".reserved", Region::Arch));
    for (Range const &r : c.boot)
      regions_list.add(Region(r.first, r.last, ".boot", Region::Root));
    fake_image_info.base = c.loader_base;
    fake_image_info.own_end = c.loader_base + 0x20000;
    fake_image_info.image_end = c.loader_base + 0x34000;
    std::string printed;
    Table const *root = begin_at_el2(&printed);
    EXPECT_EQ("", printed);
    ASSERT_NE(nullptr, root);
    expect_map(root, c.probes, uxn_xn);
    end_copy_phase();
  }
}

TEST_F(Copy_phase, Reserved_ranges_beyond_its_tables_or_ranges_stay_normal_and_the_map_stands)
{
  // RAM [0, 0x3bffffff], the loader at 0x80000000 (fixture).  Pages [first + k * step] for
  // k < count are reserved; every page between them must stay normal.
  struct Case
  {
    const char *what;
    uint64_t first, step;
    unsigned count;
    Expect reserved_page;  // of the first reserved page
  } const cases[] = {
      // A level 3 table for each 2 MiB block: 12 tables, the pool holds 8.
      {"one page in each of ten 2 MiB blocks: more tables than the pool", 0x1000, 2 * mib, 10,
       Normal_rw},
      // One level 3 table, but each page splits a range: more pieces than the ranges hold.
      {"sixty pages in one 2 MiB block: more pieces than ranges", 0x10001000, 0x2000, 60,
       Device_xn},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh_region_lists::reset();
    ram_list.add(Region(0, 0x3bffffff, ".board", Region::Ram));
    for (unsigned k = 0; k < c.count; ++k)
      regions_list.add(Region::start_size(c.first + k * c.step, 0x1000, ".reserved", Region::Arch));
    std::string printed;
    Table const *root = begin_at_el2(&printed);
    EXPECT_EQ("", printed);
    ASSERT_NE(nullptr, root);
    std::vector<Probe> probes{{0, Normal_rw}, {0x3bffffff, Normal_rw}, {0x80000000, Normal_rw},
                              {c.first, c.reserved_page}};
    for (unsigned k = 0; k < c.count; ++k)
      probes.push_back({c.first + k * c.step + 0x1000, Normal_rw});
    expect_map(root, probes, uxn_xn);
    end_copy_phase();
  }
}

TEST_F(Copy_phase, Stays_out_under_a_running_mmu_with_nommu_or_without_a_map)
{
  // Under a running MMU the block loops go wide only when FP/SIMD is not trapped at this level.
  struct Case
  {
    const char *what;
    uint64_t current_el, sctlr, fp_control;
    const char *cmdline;
    uint64_t ram_begin, ram_end;
    bool simd;
    std::string printed;
  } const cases[] = {
      {"the firmware's MMU is on (UEFI), EL2, TFP clear", 0x8, sctlr_reset_el2 | sctlr_m, 0x33ff,
       "bootstrap", 0, 0x3bffffff, true, ""},
      {"the firmware's MMU is on, EL2, TFP set", 0x8, sctlr_reset_el2 | sctlr_m, 0x37ff,
       "bootstrap", 0, 0x3bffffff, false, ""},
      {"the firmware's MMU is on, EL2, alignment checks on", 0x8,
       sctlr_reset_el2 | sctlr_m | sctlr_a, 0x33ff, "bootstrap", 0, 0x3bffffff, false, ""},
      {"the firmware's MMU is on, EL1, FPEN 1", 0x4, sctlr_m, 0x100000, "bootstrap", 0,
       0x3bffffff, true, ""},
      {"the firmware's MMU is on, EL1, FPEN 2", 0x4, sctlr_m, 0x200000, "bootstrap", 0,
       0x3bffffff, false, ""},
      {"-nommu", 0x8, sctlr_reset_el2, 0x33ff, "bootstrap -nommu -modaddr 0x01100000", 0,
       0x3bffffff, false, ""},
      {"RAM above the 40-bit PA limit", 0x8, sctlr_reset_el2, 0x33ff, "bootstrap", 1ull << 40,
       (1ull << 40) + 0xfffff, false,
       "  WARNING: no identity map of RAM within 8 page tables and 39 address bits: copying "
       "with the MMU off\n"},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    fake_mmu = Fake_mmu();
    fake_mmu.regs.sctlr = c.sctlr;
    fake_mmu.regs.fp_control = c.fp_control;
    fake_sysreg(Sysreg::CurrentEL) = c.current_el;
    fake_sysreg(Sysreg::ID_AA64MMFR0_EL1) = 2;
    Fresh_region_lists::reset();
    ram_list.add(Region(c.ram_begin, c.ram_end, ".board", Region::Ram));
    std::string out = capture_stdout([&] { begin_copy_phase(read_loader_options(c.cmdline)); });
    EXPECT_EQ(c.printed, out);
    EXPECT_EQ(c.simd, simd_block_copies);
    EXPECT_TRUE(fake_mmu.enabled.empty());
    end_copy_phase();
    EXPECT_FALSE(simd_block_copies);
    EXPECT_TRUE(fake_mmu.disabled.empty());
  }
}

} // namespace
