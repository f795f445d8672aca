// The loader's command line: option search, memory values, the -mem=, -maxmem=, -modaddr and
// -presetmem= procedures, and the preset of free RAM.
#include <gtest/gtest.h>
#include <string.h>
#include <string>

#include "boot_modules.h"
#include "cmdline.h"
#include "fresh_region_lists.h"
#include "mapped_ram.h"
#include "region.h"
#include "test_platform.h"

namespace {

// The highest 64-bit address. Region ends in these tests are inclusive, so a range can reach up to
// this value, while the address one past it would wrap to 0.
constexpr uint64_t top = ~0ull;

// A match counts at the start of the line or behind white space, and what follows it is not
// checked: "-waitx" is found at 10, "x-wait" is not found at all. A rejected candidate must not
// end the search. In "x-wait-wait -wait" two candidates inside the first word are passed over
// before the one at offset 12.
TEST(Cmdline, Check_arg)
{
  struct Case
  {
    const char *cmdline, *option;
    int expected;  // offset of the match, -1 for none
  } const cases[] = {
    { "-wait", "-wait", 0 },
    { "bootstrap -wait", "-wait", 10 },
    { "bootstrap x-wait", "-wait", -1 },
    { "bootstrap -waitx", "-wait", 10 },
    { "bootstrap\t-wait", "-wait", 10 },
    { "a\n\v\f\r-wait", "-wait", 5 },
    // First inside another word, then on its own.
    { "bootstrap x-wait -wait", "-wait", 17 },
    { "x-wait-wait -wait", "-wait", 12 },
    { "bootstrap -wai", "-wait", -1 },
    { "", "-wait", -1 },
  };
  for (Case const &c : cases) {
    const char *hit = check_arg(c.cmdline, c.option);
    // The hit points into the searched line itself, so subtracting the line's start gives the
    // offset. A null result becomes -1, which no real offset can equal.
    EXPECT_EQ(c.expected, hit ? int(hit - c.cmdline) : -1) << c.cmdline;
  }
  EXPECT_EQ(nullptr, check_arg(nullptr, "-wait"));
}

// The record the start-up sequence reads: each option where check_arg finds it, the first of
// two counting, every "-mem=" counting.
TEST(Cmdline, Options_record)
{
  // The expected record for one line. Words that merely contain an option, or cut it short like
  // "-wai" and "-nomm", must leave every field at its default. mem_given counts options that give
  // a range: in the last case "-mem=x" and "x-mem=" add nothing, which leaves 2.
  struct Case
  {
    const char *cmdline;
    bool noserial, wait, verify, nommu;
    uint64_t maxmem;
    bool modaddr_given;
    uint64_t modaddr;
    bool preset;
    uint8_t preset_byte;
    unsigned mem_given;
  } const cases[] = {
    { "bootstrap", false, false, false, false, Region_list::none, false, 0, false, 0, 0 },
    { "-noserial -wait", true, true, false, false, Region_list::none, false, 0, false, 0, 0 },
    { "b x-verify -nommux\t-verify", false, false, true, true, Region_list::none, false, 0,
      false, 0, 0 },
    { "b x-noserial x-wait -wai -nomm", false, false, false, false, Region_list::none, false, 0,
      false, 0, 0 },
    { "b -maxmem=10 -maxmem=20", false, false, false, false, 10ull << 20, false, 0, false, 0, 0 },
    { "b -modaddr 0x2000000 -modaddr 0x3000000", false, false, false, false, Region_list::none,
      true, 0x2000000, false, 0, 0 },
    { "b -presetmem=1 -presetmem=2", false, false, false, false, Region_list::none, false, 0,
      true, 1, 0 },
    { "b -mem=4K@0 -mem=x -mem=8K@0x4000 x-mem=4K@0x8000", false, false, false, false,
      Region_list::none, false, 0, false, 0, 2 },
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    Loader_options const o = read_loader_options(c.cmdline);
    EXPECT_EQ(c.noserial, o.noserial);
    EXPECT_EQ(c.wait, o.wait);
    EXPECT_EQ(c.verify, o.verify);
    EXPECT_EQ(c.nommu, o.nommu);
    EXPECT_EQ(c.maxmem, o.maxmem);
    EXPECT_EQ(c.modaddr_given, o.modaddr_given);
    EXPECT_EQ(c.modaddr, o.modaddr);
    EXPECT_EQ(c.preset, o.preset.enabled);
    EXPECT_EQ(c.preset_byte, o.preset.byte);
    EXPECT_EQ(c.mem_given, o.mem_given);
  }
  // Reading a null line must give a record too, with the flags off, so callers need no check of
  // their own.
  Loader_options const none = read_loader_options(nullptr);
  EXPECT_FALSE(none.noserial || none.wait || none.verify || none.nommu || none.modaddr_given);

  // More "-mem=" ranges than the RAM list holds stop the boot before any is added.
  Test_platform_scope scope;
  Fresh_region_lists lists;
  std::string line = "bootstrap";
  // The ranges are 4 KiB long and start 8 KiB apart, so they neither overlap nor touch. Each one
  // needs an entry of its own, and the count below does not depend on how adjacent ranges are
  // treated.
  for (unsigned i = 0; i < 33; ++i)
    line += " -mem=4K@" + std::to_string(0x2000 * i);
  Loader_options const many = read_loader_options(line.c_str());
  std::string out = run_to_exit([&] { add_mem_options(many); });
  EXPECT_EQ(0u, out.find("Too many '-mem=' options: 33, at most 32\n")) << out;
  // The number of options is checked before the first add, so a refused line leaves no partly
  // filled list behind.
  EXPECT_EQ(0u, ram_list.count());
  // Cutting the line at its last space removes one option and leaves 32, exactly the limit, which
  // must still be accepted.
  line.resize(line.rfind(' '));
  capture_stdout([&] { EXPECT_TRUE(add_mem_options(read_loader_options(line.c_str()))); });
  EXPECT_EQ(32u, ram_list.count());
}

TEST(Cmdline, Numbers_and_memory_values)
{
  // Decimal, octal and hexadecimal numbers with an optional suffix. "0x10K" is 16 KiB, that is
  // 0x4000, and uses all 5 characters. For "0x" only the 0 is a number, so one character is used
  // and the 'x' stays unread. Text without digits gives 0 and uses nothing, which is success here,
  // so callers have to look at the value or at the end pointer.
  struct Case
  {
    const char *text;
    int result;
    uint64_t value;   // when result is 0
    size_t consumed;  // when result is 0
  } const cases[] = {
    { "64M@", 0, 64ull << 20, 3 },
    { "64m@", 0, 64, 2 },  // 'm' is no suffix and stays unread
    { "0x10K", 0, 0x4000, 5 },
    { "3k", 0, 3 << 10, 2 },
    { "2G", 0, 2ull << 30, 2 },
    { "2g", 0, 2, 1 },
    { "010", 0, 8, 3 },
    { "0X1f", 0, 0x1f, 4 },
    { "  +12 ", 0, 12, 5 },
    { "0x", 0, 0, 1 },
    { "", 0, 0, 0 },
    { "@", 0, 0, 0 },
    { "0xfffffffffffffffe", 0, 0xfffffffffffffffe, 18 },
    { "0x3fffffffffK", 0, 0x3fffffffffull << 10, 13 },
    { "0xffffffffffffffff", 1, 0, 0 },
    { "99999999999999999999", 1, 0, 0 },
    { "0x40000000000000K", 1, 0, 0 },  // 2^54 KiB are 2^64 bytes
    { "0x400000000G", 1, 0, 0 },
  };
  for (Case const &c : cases) {
    // The odd start value shows whether the parser stored a result: for "" and "@" it must be
    // overwritten with 0. A variable starting at 0 would hide a missing store.
    uint64_t value = 12345;
    const char *end = nullptr;
    int result = parse_memvalue(c.text, &value, &end);
    EXPECT_EQ(c.result, result) << c.text;
    // After a failure only the result code counts; neither the value nor the end pointer is
    // specified by this test. The all-ones value is refused just like a number beyond 64 bits, so
    // 2^64 - 2 is the largest plain number accepted.
    if (c.result == 0) {
      EXPECT_EQ(c.value, value) << c.text;
      EXPECT_EQ(c.consumed, size_t(end - c.text)) << c.text;
    }
  }
  const char *end;
  // A minus sign is accepted and the value wraps modulo 2^64: -5 becomes 2^64 - 5, which is top -
  // 4.
  EXPECT_EQ(top - 4, parse_number("-5", &end));
}

TEST(Cmdline, Mem_options)
{
  Test_platform_scope scope;
  // An option that gives no range is named, with why (a size of 0, 2^64 written as 16E with a
  // letter that is no suffix, a size or start beyond 64 bits, no '@').
  auto unused = [](const char *word, const char *why) {
    return std::string("  WARNING: '") + word + "' not used: " + why + "\n";
  };
  // The same reason serves for a missing '@' and for an unknown suffix. With "64m@0" the size ends
  // before the 'm', so the character found where '@' has to stand is 'm'.
  std::string const no_at = "no '@' behind its size (the size's suffixes are K, k, M and G)";
  struct Case
  {
    const char *cmdline;
    // Expected RAM as inclusive begin and end pairs in ascending order, whatever the order of the
    // options. "-mem=1G@1G" stands before "-mem=0x1000@0" in one case, yet the range at 0 comes
    // first.
    std::vector<std::pair<uint64_t, uint64_t>> ram;
    std::string log;
  } const cases[] = {
    { "bootstrap -mem=64M@0x1000000", { { 0x1000000, 0x4ffffff } }, "" },
    { "bootstrap -mem=64m@0", {}, unused("-mem=64m@0", no_at.c_str()) },
    { "bootstrap -mem=1G@1G\t-mem=0x1000@0", { { 0x0, 0xfff }, { 0x40000000, 0x7fffffff } }, "" },
    { "bootstrap -mem=0@0x1000 -mem=64M -mem=@0 -mem=4K@0xffffffffffffffff", {},
      unused("-mem=0@0x1000", "its size is 0") + unused("-mem=64M", no_at.c_str()) +
          unused("-mem=@0", "its size is 0") + unused("-mem=4K@0xffffffffffffffff", "its start does not fit 64 bits") },
    { "bootstrap x-mem=4K@0 -mem=-mem=4K@0", {}, unused("-mem=-mem=4K@0", "its size is 0") },
    { "bootstrap -mem=64m@0 -mem=4k@0x8000", { { 0x8000, 0x8fff } }, unused("-mem=64m@0", no_at.c_str()) },
    { "-mem=010@0x2000", { { 0x2000, 0x2007 } }, "" },
    { "bootstrap -mem=0@0x0", {}, unused("-mem=0@0x0", "its size is 0") },
    { "bootstrap -mem=16E@0x0 -mem=1M@0x100000", { { 0x100000, 0x1fffff } }, unused("-mem=16E@0x0", no_at.c_str()) },
    { "bootstrap -mem=0x10000000000000000@0", {}, unused("-mem=0x10000000000000000@0", "its size does not fit 64 bits") },
    { "bootstrap -mem=17179869184G@0", {}, unused("-mem=17179869184G@0", "its size does not fit 64 bits") },
  };
  for (auto const &c : cases) {
    // Each case needs empty lists, as ranges left from an earlier one would show up in the
    // comparison or overlap the new ones.
    Fresh_region_lists lists;
    bool added = false;
    std::string out = capture_stdout([&] { added = add_mem_options(read_loader_options(c.cmdline)); });
    EXPECT_EQ(c.log, out) << c.cmdline;
    // The return value says whether at least one range was added. One unusable option beside a
    // good one still gives true, with a warning for the former.
    EXPECT_EQ(!c.ram.empty(), added) << c.cmdline;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (Region const &r : ram_list) {
      got.push_back({ r.begin(), r.end() });
      EXPECT_STREQ(".ram", r.name());
      EXPECT_EQ(Region::Ram, r.type());
      EXPECT_EQ(0, r.sub_type());
      EXPECT_FALSE(r.kip_flag());
    }
    EXPECT_EQ(c.ram, got) << c.cmdline;
  }
  EXPECT_FALSE(add_mem_options(read_loader_options(nullptr)));

  // The list's limits and overlap rules apply.
  {
    Loader_options const o = read_loader_options("bootstrap -maxmem=1 -mem=1M@0 -mem=1M@0x200000");
    // The limit has to be handed to the lists before the options are added, because it is applied
    // as each region comes in. The first 1 MiB uses it up, so the second range is dropped whole,
    // and the call still returns true.
    Fresh_region_lists lists(o.maxmem);
    std::string out = capture_stdout([&] {
      EXPECT_TRUE(add_mem_options(o));
    });
    EXPECT_EQ("  Dropping 'RAM' region   [   200000,    2fffff] {   100000} due to 1 MB size "
              "limit\n",
              out);
    EXPECT_EQ(1u, ram_list.count());
  }
  {
    Fresh_region_lists lists;
    // The first range covers 0x1000 to 0x2fff and the second 0x2000 to 0x2fff. Overlapping RAM is
    // not merged but stops the boot.
    std::string out = run_to_exit([] { add_mem_options(read_loader_options("-mem=8K@0x1000 -mem=4K@0x2000")); });
    EXPECT_EQ(0u, out.find("  New region for list RAM:\t")) << out;
    EXPECT_NE(std::string::npos, out.find("\nregion overlap\n")) << out;
  }
  {
    // A range beyond the top of the address space is refused, not wrapped to low addresses.
    Fresh_region_lists lists;
    // In the first case 0xfffffffffffff000 + 0x2000 is 2^64 + 0x1000. Cut to 64 bits, the range
    // would end at 0xfff, below its own start.
    struct Case { const char *cmdline, *message; } const cases[] = {
      {"-mem=8K@0xfffffffffffff000",
       "Bogus '-mem=0x2000@0xfffffffffffff000' parameter: the range passes the end of the "
       "address space"},
      {"bootstrap -mem=512M@0xfffffffffff00000",
       "Bogus '-mem=0x20000000@0xfffffffffff00000' parameter: the range passes the end of the "
       "address space"},
    };
    for (auto const &c : cases) {
      std::string out = run_to_exit([&] { add_mem_options(read_loader_options(c.cmdline)); });
      EXPECT_EQ(std::string(c.message) + "\n\n\e[1mKey press reboots...\e[m\nRebooting.\n\n", out);
      EXPECT_EQ(0u, ram_list.count());
    }
    // The last 4 KiB of the address space are a range that fits.
    capture_stdout([] { add_mem_options(read_loader_options("-mem=4K@0xfffffffffffff000")); });
    // This range ends at exactly 2^64 - 1. Its exclusive end would be 2^64, which does not fit, so
    // the check has to work on the last byte.
    EXPECT_EQ(1u, ram_list.count());
  }
}

TEST(Cmdline, Maxmem)
{
  struct Case
  {
    const char *cmdline;
    // The limit in bytes, while the option is given in MiB. 17592186044415 is 2^44 - 1, the
    // largest count whose byte value still fits; one more would be 2^64 bytes and means no limit.
    // Text without digits gives a limit of 0, which is different from no limit.
    uint64_t limit;
  } const cases[] = {
    { "bootstrap", Region_list::none },
    { "bootstrap -maxmem=512", 512ull << 20 },
    { "bootstrap x-maxmem=512", Region_list::none },
    { "bootstrap -maxmem=0x20", 0 },  // decimal only: reading stops at 'x'
    { "bootstrap -maxmem=abc", 0 },
    { "bootstrap -maxmem=17592186044415", 17592186044415ull << 20 },
    { "bootstrap -maxmem=17592186044416", Region_list::none },  // 2^64 bytes
  };
  for (Case const &c : cases)
    EXPECT_EQ(c.limit, read_loader_options(c.cmdline).maxmem) << c.cmdline;

  // 512 MiB in all, however the RAM comes in.
  Fresh_region_lists lists(read_loader_options("-maxmem=512").maxmem);
  // The first region takes 256 MiB of the 512, so 256 MiB remain for the second, which asks for
  // 512. It is shortened rather than dropped and ends at 0x40000000 + 0x10000000 - 1.
  capture_stdout([] {
    ram_list.add(Region::start_size(0, 0x10000000));
    ram_list.add(Region::start_size(0x40000000, 0x20000000));
  });
  ASSERT_EQ(2u, ram_list.count());
  EXPECT_EQ(0x4fffffffu, ram_list.begin()[1].end());
}

TEST(Cmdline, Modaddr)
{
  Test_platform_scope scope;
  struct Case
  {
    const char *cmdline;
    // The address after rounding up to 4 KiB: 0x1000001 becomes 0x1001000, an aligned one stays as
    // it is. The default 0x1100000 applies only when the option is absent; an option without a
    // readable number gives 0.
    uint64_t rounded;
  } const cases[] = {
    { "bootstrap", 0x1100000 },
    { "bootstrap -modaddr 0x01100000", 0x1100000 },
    { "bootstrap -modaddr=0x2000000", 0x2000000 },
    { "bootstrap -modaddr 0x2000000 -wait", 0x2000000 },
    { "bootstrap -modaddr 0x1000001", 0x1001000 },
    { "bootstrap -modaddr xyz", 0 },
    { "bootstrap -modaddr", 0 },
    { "bootstrap -modaddr\0" "7000", 0 },  // the line ends; what lies behind it is not read
    { "bootstrap x-modaddr 0x2000000", 0x1100000 },
    { "bootstrap -modaddr 0xfffffffffffff000", 0xfffffffffffff000 },
  };
  for (Case const &c : cases)
    EXPECT_EQ(c.rounded, round_mod_addr(modaddr_option(read_loader_options(c.cmdline), 0x1100000))) << c.cmdline;

  // Addresses that cannot be rounded up within 64 bits. The decimal number in the second case is
  // itself too large and is reported as all ones, so its message equals that of the first.
  struct Bogus
  {
    const char *cmdline;
    const char *message;
  } const bogus[] = {
    { "bootstrap -modaddr 0xffffffffffffffff",
      "Bogus '-modaddr 0xffffffffffffffff' parameter\n\n" },
    { "bootstrap -modaddr 99999999999999999999",
      "Bogus '-modaddr 0xffffffffffffffff' parameter\n\n" },
    { "bootstrap -modaddr 0xfffffffffffff001",  // no 4 KiB boundary above it
      "Bogus '-modaddr 0xfffffffffffff001' parameter\n\n" },
  };
  for (Bogus const &b : bogus) {
    int code = 0;
    // The option reader alone has to stop here, without round_mod_addr being called, so a later
    // rounding never sees an address that would wrap to 0.
    std::string out = run_to_exit([&] { modaddr_option(read_loader_options(b.cmdline), 0x1100000); }, &code);
    EXPECT_EQ(0u, out.find(b.message)) << out;
    EXPECT_EQ(1, code);
  }
}

TEST(Cmdline, Presetmem)
{
  // The byte is the low 8 bits of the number, so 0x1AA gives 0xaa. The separate flag is needed
  // because 0 is a valid byte: "-presetmem=0" asks for clearing, an absent option for nothing.
  struct Case
  {
    const char *cmdline;
    bool enabled;
    uint8_t byte;
  } const cases[] = {
    { "bootstrap -presetmem=0x1AA", true, 0xaa },
    { "bootstrap -presetmem=0", true, 0 },
    { "bootstrap -presetmem=255 -wait", true, 0xff },
    { "bootstrap -presetmem=", true, 0 },
    { "bootstrap x-presetmem=0x11", false, 0 },
  };
  for (Case const &c : cases) {
    Preset p = read_loader_options(c.cmdline).preset;
    EXPECT_EQ(c.enabled, p.enabled) << c.cmdline;
    if (c.enabled) {
      EXPECT_EQ(c.byte, p.byte) << c.cmdline;
    }
  }
}

TEST(Cmdline, Preset_free_ram)
{
  constexpr uint64_t base = 0x5a300000;  // below 0x7fff8000: mappable under the sanitizers too
  Mapped_ram ram(base, 0x10000);
  // The preset writes straight to these addresses, so the test must not go on unless the whole
  // range is mapped.
  ASSERT_EQ(0x10000u, ram.size());
  // The background differs from the preset byte 0xaa, so untouched and preset bytes can be told
  // apart below.
  memset(ram.ptr(), 0x11, 0x10000);

  Fresh_region_lists lists;
  // RAM: [base, base + 0x7fff], [base + 0x9000, base + 0xbfff] and, free up to its end with a
  // region behind it, [base + 0xc000, base + 0xcfff].
  ram_list.add(Region(base, base + 0x7fff, ".ram", Region::Ram));
  // The 4 KiB from base + 0x8000 are mapped but are not RAM. A preset running through from one
  // entry to the next would be caught there.
  ram_list.add(Region(base + 0x9000, base + 0xbfff, ".ram", Region::Ram));
  ram_list.add(Region(base + 0xc000, base + 0xcfff, ".ram", Region::Ram));
  struct Taken
  {
    uint64_t begin, end;
  } const taken[] = {
    { 0x1000, base + 0x0fff },         // from below RAM into its first page
    { base + 0x2000, base + 0x2fff },  // inside
    { base + 0x3000, base + 0x30ff },  // right behind the previous one
    { base + 0x7000, base + 0x9fff },  // across the end of one RAM entry and into the next
    { base + 0xb000, base + 0xbfff },  // up to the end of RAM
    { base + 0xd000, base + 0xdfff },  // outside RAM
  };
  for (Taken const &t : taken)
    regions_list.add(Region(t.begin, t.end, ".taken", Region::Boot));

  std::string out = capture_stdout([] { preset_free_ram(0xaa); });
  char expected[512];
  // Each line is one free gap with an inclusive end. The first entry loses 0x0000-0x0fff,
  // 0x2000-0x30ff and 0x7000-0x7fff, leaving 0x1000-0x1fff and 0x3100-0x6fff. The second keeps
  // only 0xa000-0xafff and the third is free as a whole. The regions meeting at 0x3000 leave no
  // gap, so no empty range is printed between them.
  snprintf(expected, sizeof expected,
           "Presetting memory %16lx - %16lx to '0xaa'\n"
           "Presetting memory %16lx - %16lx to '0xaa'\n"
           "Presetting memory %16lx - %16lx to '0xaa'\n"
           "Presetting memory %16lx - %16lx to '0xaa'\n",
           base + 0x1000, base + 0x1fff, base + 0x3100, base + 0x6fff, base + 0xa000,
           base + 0xafff, base + 0xc000, base + 0xcfff);
  EXPECT_EQ(expected, out);

  // Exactly the bytes that are RAM and taken by no region changed.
  for (uint64_t a = base; a < base + 0x10000; ++a) {
    bool is_ram = a <= base + 0x7fff || (a >= base + 0x9000 && a <= base + 0xcfff);
    bool is_taken = false;
    for (Taken const &t : taken)
      is_taken |= a >= t.begin && a <= t.end;
    uint8_t expected_byte = is_ram && !is_taken ? 0xaa : 0x11;
    if (*ram.ptr(a) != expected_byte) {
      ADD_FAILURE() << std::hex << "byte at 0x" << a << " is 0x" << int(*ram.ptr(a));
      // One wrong range would otherwise report thousands of bytes; the first address is enough to
      // find it.
      break;
    }
  }
}

TEST(Cmdline, Preset_keeps_what_the_module_info_block_lists)
{
  constexpr uint64_t base = 0x5a320000;
  Mapped_ram ram(base, 0x8000);
  ASSERT_EQ(0x8000u, ram.size());
  memset(ram.ptr(), 0x11, 0x8000);
  Fresh_region_lists lists;
  ram_list.add(Region(base, base + 0x7fff, ".ram", Region::Ram));
  regions_list.add(Region(base + 0x2000, base + 0x2fff, ".taken", Region::Boot));
  // A file released after loading, a module reaching into the taken range, and an empty entry
  // (which keeps nothing).
  struct
  {
    wzutil_wzmod_info header;
    Module_entry entries[3];
  } mbi{};
  mbi.header.mods_addr = reinterpret_cast<uintptr_t>(mbi.entries);
  mbi.header.mods_count = 3;
  // mod_end is exclusive and the kept range is not rounded to pages: 0x1000 is the last byte kept
  // and presetting resumes at 0x1001.
  mbi.entries[0].mod_start = base + 0x800, mbi.entries[0].mod_end = base + 0x1001;
  // This module and the region at 0x2000 overlap, which is fatal for two RAM ranges but must be
  // accepted here. Together they keep 0x1800 to 0x2fff.
  mbi.entries[1].mod_start = base + 0x1800, mbi.entries[1].mod_end = base + 0x2800;
  // With an exclusive end equal to the start, the inclusive end would lie one below it, at 0x5fff.
  // Such an entry has to be skipped and must not split the free range around it.
  mbi.entries[2].mod_start = mbi.entries[2].mod_end = base + 0x6000;
  unsigned const regions = regions_list.count();

  std::string out = capture_stdout([&] { preset_free_ram_keeping(0xaa, &mbi.header); });
  char expected[512];
  snprintf(expected, sizeof expected,
           "Presetting memory %16lx - %16lx to '0xaa'\n"
           "Presetting memory %16lx - %16lx to '0xaa'\n"
           "Presetting memory %16lx - %16lx to '0xaa'\n",
           base, base + 0x7ff, base + 0x1001, base + 0x17ff, base + 0x3000, base + 0x7fff);
  EXPECT_EQ(expected, out);
  EXPECT_EQ(regions, regions_list.count());  // the kept ranges are released again
  EXPECT_EQ(0x11, *ram.ptr(base + 0x1000));
  EXPECT_EQ(0xaa, *ram.ptr(base + 0x1001));
  EXPECT_EQ(0xaa, *ram.ptr(base + 0x6000));
}

TEST(Cmdline, Preset_up_to_the_last_address)
{
  // RAM and a region that both end at the last address: nothing is free, nothing is written
  // (the address behind that region does not exist).
  Fresh_region_lists lists;
  // No memory is mapped for this range, as nothing may be written. One past the region's end wraps
  // to 0, so a scan that went on from there would take everything from address 0 up as free.
  ram_list.add(Region(top - 0xffff, top, ".ram", Region::Ram));
  regions_list.add(Region(top - 0xffff, top, ".taken", Region::Boot));
  EXPECT_EQ("", capture_stdout([] { preset_free_ram(0x55); }));
}

TEST(Cmdline, Verbose_memset)
{
  constexpr uint64_t base = 0x5a310000;
  Mapped_ram ram(base, 0x1000);
  ASSERT_EQ(0x1000u, ram.size());
  // The end is inclusive, so equal begin and end mean one byte. The bytes on both sides must stay
  // 0.
  EXPECT_EQ("Presetting memory         5a310010 -         5a310010 to '0x5'\n",
            capture_stdout([] { verbose_memset(base + 0x10, base + 0x10, 5); }));
  EXPECT_EQ(0, ram.ptr()[0xf]);
  EXPECT_EQ(5, ram.ptr()[0x10]);
  EXPECT_EQ(0, ram.ptr()[0x11]);

  Test_platform_scope scope;
  // An empty range cannot be written with an inclusive end, so callers have to skip it themselves;
  // a begin above the end stops the loader.
  std::string out = run_to_exit([] { verbose_memset(base + 1, base, 5); });
  // The assertion text stands at the very start of the output, so the check comes before the
  // "Presetting memory" line and before any write.
  EXPECT_EQ(0u, out.find("startup:440: ")) << out;
  EXPECT_NE(std::string::npos, out.find(": Assertion `begin <= end' failed.\nAssertion\n")) << out;
}

} // namespace
