// The kernel options page: found through the options segment or behind the kernel info page,
// checked, and filled from the kernel's command line; the "-utest_opts=" placeholder.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include "elf_image.h"
#include "elf_loader.h"
#include "kernel_options_fill.h"
#include "kip.h"
#include "cpu_boot.h"
#include "test_platform.h"

namespace {

uint32_t u32_at(const void *p, unsigned off)
{
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(p) + off, 4);
  return v;
}

struct Options_ram : Loader_ram
{
};

TEST_F(Options_ram, Found_via_the_options_segment_per_node_with_the_load_offset)
{
  for (bool blocked : {false, true}) {
    SetUp();
    uint64_t offset = 0;
    Module m = load_kernel(&offset, blocked);
    ASSERT_EQ(offset, blocked ? 0x200000u : 0u);
    for (unsigned node : {0u, 2u}) {
      Kernel_options *o = nullptr;
      std::string out = capture_stdout([&] { o = find_kernel_options(m, offset, node, nullptr); });
      uint64_t expected = kernel_kopts + offset + 192 * node;
      EXPECT_EQ(uint64_t(uintptr_t(o)), expected);
      char line[96];
      snprintf(line, sizeof(line), "  found node %u kernel options (via ELF) at %p\n", node,
               (void *)uintptr_t(expected));
      EXPECT_EQ(out, line);
    }
    EXPECT_EQ(before_exit(run_to_exit([&] { find_kernel_options(m, offset, 3, nullptr); })),
              "Cannot find node in kernel options page");
  }
}

TEST_F(Options_ram, Without_options_segment_the_page_behind_the_kip_is_assumed)
{
  // A kernel without options segment whose loadable segment holds the KIP at +0x3000 and the
  // record at +0x4000.
  Module m = place_module(test_module_addr,
                          make_elf({{1, 6, 0, test_ram_base, 0, 0x6000, 0x1000}}, 0x100), "k");
  uint64_t kip = test_ram_base + 0x3000, record = test_ram_base + 0x4000;
  struct Case
  {
    uint32_t magic, version;
    const char *tail;   // null: accepted
  } const cases[] = {
    {kernel_options_magic, 4, nullptr},
    {0x577A4B44, 4, "Could not find kernel options page"},
    {kernel_options_magic, 3, "Cannot boot kernel with incompatible options version: 3, need 4"},
  };
  auto find = [&](uint64_t at) {
    return find_kernel_options(m, 0, 0, reinterpret_cast<wz_kernel_info_t *>(at));
  };
  std::string heading = "  assuming kernel options directly following the KIP.\n";
  for (Case const &c : cases) {
    memcpy(ram.ptr(record), &c.magic, 4);
    memcpy(ram.ptr(record + 4), &c.version, 4);
    if (!c.tail) {
      Kernel_options *o = nullptr;
      EXPECT_EQ(capture_stdout([&] { o = find(kip); }), heading);
      EXPECT_EQ(uint64_t(uintptr_t(o)), record);
    } else {
      EXPECT_EQ(before_exit(run_to_exit([&] { find(kip); })), heading + c.tail);
    }
  }

  // The record is assumed on the first page boundary at or behind the KIP's 760 bytes, wherever
  // in its page the KIP lies.
  struct Place
  {
    uint64_t kip, record;
  } const places[] = {
    {0x3000, 0x4000},
    {0x3800, 0x4000},
    {0x3D08, 0x4000},   // the KIP's end exactly on the boundary
    {0x3D10, 0x5000},
  };
  for (Place const &p : places) {
    memset(ram.ptr(test_ram_base + 0x4000), 0, 0x2000);
    uint32_t const head[2] = {kernel_options_magic, 4};
    memcpy(ram.ptr(test_ram_base + p.record), head, sizeof head);
    Kernel_options *o = nullptr;
    capture_stdout([&] { o = find(test_ram_base + p.kip); });
    EXPECT_EQ(uint64_t(uintptr_t(o)), test_ram_base + p.record) << std::hex << p.kip;
  }
}

// The options segment's place and the page behind the KIP come from the kernel image: records
// that the file's loadable segments did not bring are not read.
TEST_F(Options_ram, Records_outside_the_loaded_segments_are_not_read)
{
  uint64_t const loaded = test_ram_base, kip = test_ram_base + 0x1000;
  // A valid record of node 0 at +0x2000, just behind the loadable segment [+0, +0x2000).
  uint32_t const head[2] = {kernel_options_magic, 4};
  memcpy(ram.ptr(loaded + 0x2000), head, sizeof(head));
  memset(ram.ptr(loaded + 0x2000 + 0xBC), 0, 4);
  struct Case
  {
    std::vector<Test_phdr> phdrs;
    const char *tail;
  } const cases[] = {
    {{{1, 6, 0, loaded, 0, 0x2000, 8}, {0x11, 6, 0, loaded + 0x2000, 0, 192, 8}},
     "Cannot find node in kernel options page"},
    {{{1, 6, 0, loaded, 0, 0x2000, 8}, {0x11, 6, 0, 0x7000000000, 0, 192, 8}},   // unmapped
     "Cannot find node in kernel options page"},
    {{{1, 6, 0, loaded, 0, 0x2000, 8}},   // no options segment: assumed at +0x2000
     "  assuming kernel options directly following the KIP.\nCould not find kernel options page"},
  };
  for (Case const &c : cases) {
    Module m = place_module(test_module_addr, make_elf(c.phdrs, 0x200), "k");
    EXPECT_EQ(before_exit(run_to_exit([&] {
                find_kernel_options(m, 0, 0, reinterpret_cast<wz_kernel_info_t *>(kip));
              })),
              c.tail);
  }
}

// A record with the kernel's own flag 0x40 set, at an odd address as in a packed image.
struct Record
{
  uint8_t storage[sizeof(Kernel_options) + 1];
  Kernel_options *o = reinterpret_cast<Kernel_options *>(storage + 1);
  Record()
  {
    memset(storage, 0, sizeof(storage));
    uint32_t flags = 0x40;
    memcpy(storage + 1 + 8, &flags, 4);
  }
  uint32_t flags() const { return u32_at(o, 8); }
  uint32_t field(unsigned off) const { return u32_at(o, off); }
};

TEST(Kernel_cmdline, Switches_and_values)
{
  struct Case
  {
    const char *cmdline;
    uint32_t flags;           // besides the kernel's own 0x40
    uint32_t kmemsize, tbuf_entries, out_buf;
  } const cases[] = {
    {"rom/kernel -serial_esc", 0x2, 0, 0, 0},
    {"rom/kernel -esc", 0x10, 0, 0, 0},
    {"rom/kernel -waitx", 0x1, 0, 0, 0},
    {"-nohlt", 0, 0, 0, 0},                                   // no blank in front
    {"k -wait -noserial -noscreen -nokdx -nohlt -apic -loadcnt -watchdog -irq0 -nosfn "
     "-kdx_never_stop", 0x1 | 0x4 | 0x8 | 0x20 | 0x80 | 0x100 | 0x200 | 0x400 | 0x2000 | 0x8000 |
     0x10000, 0, 0, 0},
    {"k -kmemsize=0x100", 0x20000, 256, 0, 0},
    {"k -kmemsize:5", 0, 0, 0, 0},
    {"k -kmemsize 010 -tbuf_entries=-1 -out_buf=12", 0xE0000, 8, 0xFFFFFFFF, 12},
    {"k -tbuf_entries=lots", 0x40000, 0, 0, 0},               // not a number: 0, flag set
    {"k -out_buf=0x100000001", 0x80000, 0, 0, 1},             // low 32 bits
    {"k -kmemsize:1 -kmemsize=2", 0, 0, 0, 0},                // only the first occurrence
  };
  for (Case const &c : cases) {
    Record r;
    apply_kernel_cmdline(c.cmdline, r.o);
    EXPECT_EQ(r.flags(), 0x40 | c.flags) << c.cmdline;
    EXPECT_EQ(r.field(0x0C), c.kmemsize) << c.cmdline;
    EXPECT_EQ(r.field(0xB4), c.tbuf_entries) << c.cmdline;
    EXPECT_EQ(r.field(0xB8), c.out_buf) << c.cmdline;
  }
}

TEST(Kernel_cmdline, Kdx_cmd_up_to_a_blank_and_at_most_127_characters)
{
  std::string long_cmd(130, 'x');
  struct Case
  {
    std::string cmdline;
    std::string kdx_cmd;
    bool flag;
  } const cases[] = {
    {"k -kdx_cmd=abc def", "abc", true},
    {"k -kdx_cmd abc", "abc", true},
    {"k -kdx_cmd=" + long_cmd, long_cmd.substr(0, 127), true},
    {"k -kdx_cmd:abc", "", false},
  };
  for (Case const &c : cases) {
    Record r;
    memset(r.o->kdx_cmd, 'Z', sizeof(r.o->kdx_cmd));
    apply_kernel_cmdline(c.cmdline.c_str(), r.o);
    EXPECT_EQ(r.flags() & 0x800000, c.flag ? 0x800000u : 0u) << c.cmdline;
    if (c.flag)
      EXPECT_EQ(std::string(r.o->kdx_cmd), c.kdx_cmd);   // NUL-terminated inside the field
    else
      EXPECT_EQ(r.o->kdx_cmd[0], 'Z');
  }
}

TEST(Kernel_cmdline, Com_options_warn_once)
{
  const std::string warning =
      "WARNING: Command line options -comport, -comspeed and -comirq\n"
      "         have been moved to bootstrap and are shared between\n"
      "         Dromel and bootstrap now. Please remove them from\n"
      "         your Dromel command line, they do not have an effect\n"
      "         there.\n";
  struct Case
  {
    const char *cmdline;
    bool warns;
  } const cases[] = {
    {"k -comport=1 -comspeed=115200 -comirq=4", true},
    {"k x-comirq", true},
    {"k -com", false},
  };
  for (Case const &c : cases) {
    Record r;
    EXPECT_EQ(capture_stdout([&] { apply_kernel_cmdline(c.cmdline, r.o); }),
              c.warns ? warning : "") << c.cmdline;
    EXPECT_EQ(r.flags(), 0x40u);
  }
}

TEST(Kernel_cmdline, Utest_opts_fill_the_placeholder_without_changing_its_length)
{
  const std::string too_long =
      "Warning: -utest_opts= argument too long for feature placeholder. Truncated to fit.\n";
  struct Case
  {
    const char *cmdline;
    const char *feature;   // the placeholder afterwards
    int warnings;
  } const cases[] = {
    {"k -utest_opts=ab", "utest_opts=ab345678", 0},
    {"k -utest_opts=abcdefghij", "utest_opts=abcdefgh", 1},
    {"-utest_opts=ab\tc", "utest_opts=ab345678", 0},    // at the start; ends at white space
    {"k x-utest_opts=ab", "utest_opts=12345678", 0},    // not behind white space
    {"k -utest_opts=", "utest_opts=12345678", 0},
  };
  for (Case const &c : cases) {
    alignas(8) char page[4096];
    memset(page, 0x7F, sizeof(page));
    wz_kernel_info_t *kip = reinterpret_cast<wz_kernel_info_t *>(page);
    kip->offset_version_strings = 0x40;
    // The banner is no feature even when it reads like one; every placeholder is filled.
    static const char strings[] =
        "utest_opts=banner\0utest_opts=12345678\0mapdb\0utest_opts=12345678\0";
    memcpy(page + 0x400, strings, sizeof(strings));
    std::string out = capture_stdout([&] { fill_utest_placeholder(c.cmdline, kip); });
    EXPECT_EQ(std::string(page + 0x400), "utest_opts=banner");
    EXPECT_EQ(std::string(page + 0x412), c.feature) << c.cmdline;
    EXPECT_EQ(std::string(page + 0x426), "mapdb");
    EXPECT_EQ(std::string(page + 0x42C), c.feature) << c.cmdline;
    std::string expected;
    for (int i = 0; i < c.warnings * 2; ++i)
      expected += too_long;
    EXPECT_EQ(out, expected) << c.cmdline;
  }

  // Strings that run to the page's end without ending: nothing behind the page is read, and a
  // placeholder cut off by the page's end is not filled.
  std::vector<char> page(4096, 'x');
  wz_kernel_info_t *kip = reinterpret_cast<wz_kernel_info_t *>(page.data());
  kip->offset_version_strings = 0xFF;
  memcpy(page.data() + 0xFF0, "b\0utest_opts=", 13);   // then "xxx" up to the page's end
  EXPECT_EQ(capture_stdout([&] { fill_utest_placeholder("k -utest_opts=ab", kip); }), "");
  EXPECT_EQ(std::string(page.data() + 0xFF2, 14), "utest_opts=xxx");
}

TEST(Kernel_options_record, Release_address_stored_least_significant_byte_first)
{
  Record r;
  store_cpu_release_addr(r.o, 0x0102030405060708);
  const uint8_t expected[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(r.storage + 1 + 0x2C, expected, 8), 0);
  EXPECT_EQ(r.storage[1 + 0x2B], 0);
  EXPECT_EQ(r.storage[1 + 0x34], 0);
}

} // namespace
