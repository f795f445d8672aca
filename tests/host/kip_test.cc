// The kernel info page: found through the kernel's KIP segment or by scanning Kern regions,
// version check, memory descriptors, entry points and the platform name.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include "elf_image.h"
#include "elf_loader.h"
#include "init_kip.h"
#include "kernel_records.h"
#include "startup.h"
#include "test_platform.h"

namespace {

struct Kip_ram : Loader_ram
{
};

TEST_F(Kip_ram, Found_via_the_kip_segment_per_node_with_the_load_offset)
{
  for (bool shifted : {false, true}) {
    SetUp();
    uint64_t offset = 0;
    Module m = load_kernel(&offset, shifted);
    EXPECT_EQ(offset, shifted ? 0x200000u : 0u);
    for (unsigned node = 0; node < 3; ++node) {
      wz_kernel_info_t *kip = nullptr;
      std::string out = capture_stdout([&] { kip = find_kip(m, offset, node); });
      uint64_t expected = kernel_kip + offset + 0x1000 * node;
      EXPECT_EQ(uint64_t(uintptr_t(kip)), expected);
      char line[96];
      snprintf(line, sizeof(line), "  found node %u kernel info page (via ELF) at %p\n", node,
               (void *)uintptr_t(expected));
      EXPECT_EQ(out, line);
    }
    std::string out = capture_stdout([&] { EXPECT_EQ(find_kip(m, offset, 3), nullptr); });
    EXPECT_EQ(out, "");
  }
}

// A KIP segment whose size is no multiple of a page: a rest of at least 760 bytes is a page,
// a smaller rest is not looked at, and nothing behind the segment is read.  The segment ends
// where the mapped RAM ends.
TEST(Kip_search, Partial_last_page_of_the_kip_segment)
{
  Test_platform_scope platform;
  Mapped_ram ram(0x50000000, 0x3000);
  struct Case
  {
    uint64_t memsz;
    unsigned node;
    bool found;
  } const cases[] = {
    {0x1000 + 760, 1, true},
    {0x1000 + 759, 1, false},
    {0x1000 + 760, 2, false},   // the search ends with the segment, not in unmapped memory
  };
  for (Case const &c : cases) {
    uint64_t paddr = 0x50003000 - 0x1000 - ((c.memsz - 0x1000 + 0xFFF) & ~0xFFFull);
    std::vector<uint8_t> file =
        make_elf({{1, 6, 0, paddr, 0, c.memsz, 8}, {0x10, 6, 0, paddr, 0, c.memsz, 8}}, 0x200);
    memset(ram.ptr(), 0xEE, ram.size());
    ram.ptr()[paddr - ram.addr() + 0x19] = 0;
    ram.ptr()[paddr - ram.addr() + 0x1000 + 0x19] = 1;
    Module m{uint64_t(uintptr_t(file.data())), uint64_t(uintptr_t(file.data())) + file.size(),
             "k", nullptr};
    wz_kernel_info_t *kip = nullptr;
    capture_stdout([&] { kip = find_kip(m, 0, c.node); });
    EXPECT_EQ(kip != nullptr, c.found) << std::hex << c.memsz << " node " << c.node;
  }
}

// The KIP segment's place comes from the file: only pages that the file's loadable segments
// brought are read, and only at the 8-byte alignment the page's 64-bit fields need.  Otherwise
// the search ends as if the segment held no page of the node.
TEST(Kip_search, Pages_outside_the_loaded_segments_are_not_read)
{
  Test_platform_scope platform;
  Mapped_ram ram(0x50000000, 0x2000);   // the loadable segment; nothing mapped behind it
  struct Case
  {
    uint64_t kip_paddr;
    bool found;
  } const cases[] = {
    {0x50001000, true},
    {0x50002000, false},           // behind the segment, in unmapped memory
    {0x40000000, false},           // far away from it
    {0x50001000 + 0x1000 - 759, false},  // the page's last bytes would pass the segment
    {0x50000004, false},           // inside, but off the page's alignment
  };
  for (Case const &c : cases) {
    std::vector<uint8_t> file =
        make_elf({{1, 6, 0, 0x50000000, 0, 0x2000, 8}, {0x10, 6, 0, c.kip_paddr, 0, 0x1000, 8}},
                 0x200);
    memset(ram.ptr(), 0, ram.size());
    Module m{uint64_t(uintptr_t(file.data())), uint64_t(uintptr_t(file.data())) + file.size(),
             "k", nullptr};
    wz_kernel_info_t *kip = nullptr;
    capture_stdout([&] { kip = find_kip(m, 0, 0); });
    EXPECT_EQ(kip != nullptr, c.found) << std::hex << c.kip_paddr;
  }
}

TEST_F(Kip_ram, Without_kip_segment_the_kernels_segments_are_scanned)
{
  // Two loadable segments of a kernel without a type 0x10 segment, placed 0x1000 above their
  // link addresses (memory holds what the test writes there, not the file's bytes): the lowest page boundary inside a segment that holds the magic is the page,
  // whatever its node; a magic outside the segments is not looked at.
  uint64_t const offset = 0x1000, a = test_ram_base + 0x100000, b = test_ram_base + 0x200000;
  std::vector<uint8_t> const file =
      make_elf({{1, 6, 0, b + 0x5000 - offset, 0x1000, 0x1000, 8}, {1, 6, 0, b + 1 - offset, 0x3003, 0x3003, 8}},
               0x4000);
  memcpy(ram.ptr(a), "\x57\x7a\xe6\x4b", 4);
  memcpy(ram.ptr(b), "\x57\x7a\xe6\x4b", 4);            // below the second segment's first byte
  memcpy(ram.ptr(b + 0x3000), "\x57\x7a\xe6\x4b", 4);   // its last page boundary
  memcpy(ram.ptr(b + 0x5000), "\x57\x7a\xe6\x4b", 4);   // the first segment, listed first but higher
  ram.ptr(b + 0x3000)[0x19] = 5;
  Module m = place_module(test_module_addr, file, "k");
  wz_kernel_info_t *kip = nullptr;
  std::string out = capture_stdout([&] { kip = find_kip(m, offset, 0); });
  EXPECT_EQ(uint64_t(uintptr_t(kip)), b + 0x3000);
  EXPECT_EQ(out, "  found kernel info page at 40203000\n");

  // The magic's four bytes must lie inside the segment: both sides of its last byte.
  for (uint64_t last : {0x1002, 0x1003}) {
    SetUp();
    memset(ram.ptr(b), 0, 0x6000);
    memcpy(ram.ptr(b + 0x1000), "\x57\x7a\xe6\x4b", 4);
    Module k = place_module(test_module_addr, make_elf({{1, 6, 0, b, last + 1, last + 1, 8}}, 0x2000), "k");
    if (last == 0x1003) {
      capture_stdout([&] { kip = find_kip(k, 0, 0); });
      EXPECT_EQ(uint64_t(uintptr_t(kip)), b + 0x1000);
    } else {
      EXPECT_EQ(before_exit(run_to_exit([&] { find_kip(k, 0, 0); })),
                "could not find kernel info page, maybe your kernel is too old");
    }
  }
}

// A kernel info page in plain memory, as the kernel image brings it.
struct Page
{
  alignas(4096) uint8_t bytes[4096];
  wz_kernel_info_t *kip() { return reinterpret_cast<wz_kernel_info_t *>(bytes); }

  Page(uint64_t version = 0x87004444, uint32_t desc_offset = 0x800, uint32_t slots = 64)
  {
    memset(bytes, 0xEE, sizeof(bytes));
    kip()->magic = kip_magic;
    kip()->version = version;
    kip()->node = 2;
    kip()->mem_info = uint64_t(desc_offset) << 32 | slots;
  }
  Mem_desc desc(unsigned i) const
  {
    Mem_desc d;
    memcpy(&d, bytes + (reinterpret_cast<const wz_kernel_info_t *>(bytes)->mem_info >> 32) + 16 * i,
           16);
    return d;
  }
};

struct Lists
{
  Region ram_storage[8], reg_storage[16];
  Region_list ram, regions;
  Lists()
  {
    ram.init(ram_storage, 8, "RAM");
    regions.init(reg_storage, 16, "regions");
  }
};

void call_init_kip(Page &p, Lists &l, boot_info_t bi = {0, 0x1234, 0x5678},
                   uint64_t mbi = 0x1100000)
{
  init_kip(p.kip(), &bi, reinterpret_cast<wzutil_wzmod_info const *>(uintptr_t(mbi)), l.ram,
           l.regions);
}

std::string run_init_kip(Page &p, Lists &l, boot_info_t bi = {0, 0x1234, 0x5678},
                         uint64_t mbi = 0x1100000)
{
  return capture_stdout([&] { call_init_kip(p, l, bi, mbi); });
}

TEST(Init_kip, Version_check_ignores_bits_16_to_23_only)
{
  Test_platform_scope platform;
  struct Case
  {
    uint64_t version;
    bool accepted;
  } const cases[] = {
    {0x87004444, true}, {0x87034444, true}, {0x1234567887FF4444, true},
    {0x87004445, false}, {0x86004444, false}, {0x87004544, false},
  };
  for (Case const &c : cases) {
    Page p(c.version);
    Lists l;
    if (c.accepted)
      run_init_kip(p, l);
    else
      EXPECT_EQ(before_exit(run_to_exit([&] { call_init_kip(p, l); })),
                "cannot load kernels other than Dromel") << std::hex << c.version;
  }
}

TEST(Init_kip, Descriptors_for_ram_then_reserved_regions)
{
  Page p;
  Lists l;
  l.ram.add(Region(0x0, 0x1FF, ".ram", Region::Ram));                // no whole block: none
  l.ram.add(Region(0x200, 0x3FFFFFFF, ".ram", Region::Ram));         // starts 512 bytes into a block
  l.ram.add(Region(0x40000000, 0x400005FF, ".ram", Region::Ram));    // ends inside a block
  l.ram.add(Region(0x40000700, 0x400007FF, ".ram", Region::Ram));    // inside one block: none
  l.ram.add(Region(0xFFFFFFFFFFFF0200, ~0ull, ".ram", Region::Ram));  // up to the top
  struct Case
  {
    Region region;
    uint64_t low, high;   // 0, 0: no descriptor
  } const cases[] = {
    {Region(0x80000, 0x83FFF, "kernel", Region::Kern), 0x80002, 0x83FFF},   // exact
    {Region(0x100100, 0x1001FF, "tessel", Region::Tessel, 0, true), 0x100103, 0x1003FF},
    {Region(0x200000, 0x200400, "root", Region::Root, 7, true), 0x20017E, 0x2003FF},
    {Region(0x300000, 0x300FFF, "info", Region::Info, 0x13, false), 0x30003D, 0x300FFF},
    {Region(0x400000, 0x400FFF, "arch", Region::Arch, 2, false), 0x40002F, 0x400FFF},
    {Region(0x500000, 0x500FFF, "gap", Region::Gap), 0, 0},
    {Region(0x600000, 0x600FFF, ".bootstrap", Region::Boot), 0, 0},
    {Region(0x700000, 0x700FFF, "ram", Region::Ram), 0, 0},
    {Region(0x800000, 0x800FFF, "odd", Region::Type(9), 5, true), 0x800102, 0x800FFF},
  };
  for (Case const &c : cases)
    l.regions.add(c.region, true);
  run_init_kip(p, l);

  std::vector<std::pair<uint64_t, uint64_t>> got, expected = {
    {0x401, 0x3FFFFFFF}, {0x40000001, 0x400003FF}, {0xFFFFFFFFFFFF0401, ~0ull}};
  for (Case const &c : cases)
    if (c.low) expected.push_back({c.low, c.high});
  for (unsigned i = 0; i < expected.size() + 1; ++i)
    got.push_back({p.desc(i).low, p.desc(i).high});
  expected.push_back({0xEEEEEEEEEEEEEEEE, 0xEEEEEEEEEEEEEEEE});   // no terminator written
  EXPECT_EQ(got, expected);
}

TEST(Init_kip, Descriptors_stop_at_the_kernels_slot_count)
{
  Page p(0x87004444, 0x2F8, 3);   // lowest allowed offset, room for three descriptors
  Lists l;
  l.ram.add(Region(0x0, 0x3FFFFFFF, ".ram", Region::Ram));
  l.regions.add(Region(0x80000, 0x83FFF, "kernel", Region::Kern));
  l.regions.add(Region(0x100000, 0x100FFF, "tessel", Region::Tessel));
  l.regions.add(Region(0x200000, 0x200FFF, "root", Region::Root));
  std::string out = run_init_kip(p, l);
  EXPECT_EQ(p.desc(2).low, 0x100003u);
  EXPECT_EQ(p.desc(3).low, 0xEEEEEEEEEEEEEEEEu);
  EXPECT_EQ(out, "  WARNING: kernel info page has room for 3 memory descriptors, 1 not written\n"
                 "  Tessel config    node: 2   ip:00001234\n"
                 "  Roottask config  node: 2   ip:00005678\n");
}

// The slot count and the area's offset come from the kernel image: descriptors are written only
// inside the page, whatever the kernel claims.  The page lies in memory of its own size.
TEST(Init_kip, Descriptors_stay_inside_the_page)
{
  struct Case
  {
    uint32_t desc_offset, slots;
    unsigned written;
  } const cases[] = {
    {0xFE0, 64, 2},            // room for two slots at the page's end
    {0x1000, 64, 0},           // the area starts behind the page
    {0xFFFFFFF0, 0xFFFFFFFF, 0},
  };
  for (Case const &c : cases) {
    std::vector<uint8_t> bytes(4096, 0xEE);
    auto *kip = reinterpret_cast<wz_kernel_info_t *>(bytes.data());
    kip->version = 0x87004444;
    kip->mem_info = uint64_t(c.desc_offset) << 32 | c.slots;
    Lists l;
    l.ram.add(Region(0x0, 0x3FFFFFFF, ".ram", Region::Ram));
    l.regions.add(Region(0x80000, 0x83FFF, "kernel", Region::Kern));
    l.regions.add(Region(0x100000, 0x100FFF, "tessel", Region::Tessel));
    boot_info_t bi{0, 0x1234, 0x5678};
    std::string out = capture_stdout([&] {
      init_kip(kip, &bi, nullptr, l.ram, l.regions);
    });
    char warning[96];
    snprintf(warning, sizeof(warning),
             "  WARNING: kernel info page has room for %u memory descriptors, %u not written\n",
             c.written, 3 - c.written);
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), warning) << std::hex << c.desc_offset;
    if (c.written == 2) {
      EXPECT_EQ(bytes[0xFE0], 0x01);   // the RAM descriptor's low word
    }
  }
}

TEST(Init_kip, Descriptor_area_inside_the_first_760_bytes_fails_the_assertion)
{
  Test_platform_scope platform;
  Page p(0x87004444, 0x2F0);
  Lists l;
  std::string out = before_exit(run_to_exit([&] { call_init_kip(p, l); }));
  // The function's signature is spelt by the compiler (GCC and Clang place blanks apart).
  const std::string head = "init_kip:40: void init_kip(wz_kernel_info_t";
  const std::string tail =
      ": Assertion `(unsigned long)md - (unsigned long)wzi >= sizeof(*wzi)' failed.\nAssertion";
  EXPECT_EQ(out.substr(0, head.size()), head) << out;
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST(Init_kip, Entries_module_info_block_and_platform_name)
{
  Page p;
  Lists l;
  std::string out = run_init_kip(p, l, {0x80000, 0x100000, 0x2000000}, 0x11000000);
  EXPECT_EQ(out, "  Tessel config    node: 2   ip:00100000\n"
                 "  Roottask config  node: 2   ip:02000000\n");
  EXPECT_EQ(p.kip()->tessel_ip, 0x100000u);
  EXPECT_EQ(p.kip()->root_ip, 0x2000000u);
  EXPECT_EQ(p.kip()->mbi_address, 0x11000000u);
  EXPECT_EQ(std::string(p.kip()->platform_name, 16), std::string("rpi\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(p.bytes[0x1F0], 0xEE);   // behind the name: the kernel's
}

// The platform's name, NUL-padded into the 16 bytes; one too long for them keeps 15 characters
// and the last byte 0.
TEST(Init_kip, Platform_name_is_the_platforms_and_ends_inside_its_field)
{
  struct Case
  {
    const char *name;
    const char *field;   // all 16 bytes
  } const cases[] = {
      {"uefi-psci-hvc", "uefi-psci-hvc\0\0\0"},
      {"0123456789abcdefXYZ", "0123456789abcde\0"},
      {"", "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"},
  };
  for (Case const &c : cases) {
    Page p;
    Lists l;
    memset(p.kip()->platform_name, 'x', 16);
    run_init_kip(p, l, {0, 0x1234, 0x5678, c.name});
    EXPECT_EQ(std::string(p.kip()->platform_name, 16), std::string(c.field, 16)) << c.name;
  }
}

// Strings that run to the end of the page without ending are the kernel image's fault: neither
// the copy nor the placeholder search reads or writes behind the page.
TEST(Kip_version_strings, Strings_not_ending_inside_the_page_are_left_alone)
{
  std::vector<uint8_t> from(4096, 'x'), to(4096, 0xEE);
  memcpy(from.data() + 0xF00, "banner\0abiver:3\0", 16);   // then 'x' up to the page's end
  reinterpret_cast<wz_kernel_info_t *>(from.data())->offset_version_strings = 0xF0;
  copy_version_strings(reinterpret_cast<wz_kernel_info_t *>(from.data()),
                       reinterpret_cast<wz_kernel_info_t *>(to.data()));
  EXPECT_EQ(memcmp(to.data() + 0xF00, "banner\0abiver:3\0", 16), 0);
  EXPECT_EQ(to[0xF10], 0xEE);
}

TEST(Kip_version_strings, Copied_to_a_further_node_without_the_terminator)
{
  Page from, to;
  from.kip()->offset_version_strings = 0x30;
  static const char strings[] = "banner\0abiver:3\0arm:hyp\0";   // + the final empty string
  memcpy(from.bytes + 0x300, strings, sizeof(strings));
  to.kip()->offset_version_strings = 0x40;
  copy_version_strings(from.kip(), to.kip());
  EXPECT_EQ(to.kip()->offset_version_strings, 0x30);
  EXPECT_EQ(memcmp(to.bytes + 0x300, strings, sizeof(strings) - 1), 0);
  EXPECT_EQ(to.bytes[0x300 + sizeof(strings) - 1], 0xEE);
}

} // namespace
