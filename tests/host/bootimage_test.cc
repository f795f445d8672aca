// The image builder: the bytes it writes (read back at the layout's own offsets, not through the
// reader), the manifest, the checks of inspect/verify on damaged images, and the command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "boot_modules.h"
#include "bootimage.h"
#include "file_names.h"
#include "elf_image.h"
#include "fresh_region_lists.h"
#include "image_info.h"
#include "kernel_check.h"
#include "le_put.h"
#include "pe_stub.h"
#include "test_platform.h"

using namespace bootimage;
namespace fs = std::filesystem;

namespace {

// Builds the value from the highest byte down, so the byte at off ends up lowest. With width 2,
// the bytes 34 12 give 0x12 after the first pass and 0x1234 after the second. The tests use it to
// read the fields of an image without the builder's own structures. A width of 8 fills the whole
// result.
uint64_t le(const std::vector<uint8_t> &b, uint64_t off, unsigned width)
{
  EXPECT_LE(off + width, b.size());
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = v << 8 | b[off + i];
  return v;
}

// Takes everything up to the first zero byte, so the offset must lead to a terminated string
// inside the buffer. The callers add the string's offset to the header or record it belongs to
// before they call this.
std::string cstr(const std::vector<uint8_t> &b, uint64_t off)
{
  return std::string(reinterpret_cast<const char *>(&b[off]));
}

// Writes a number as the fault messages do: lower-case hex without leading zeros, 0 as "0x0". The
// longest result, 0x and 16 digits with the terminator, takes 19 of the 24 bytes.
std::string hx(uint64_t v)
{
  char b[24];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// The text's bytes without a terminator: "one" gives three bytes.
std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Three modules: a kernel with two attributes, a root task with arguments, and a file of
// exactly one page (its padding must be nothing).
Image_spec sample_spec()
{
  // The order of the list is the order of the records, and tests refer to modules by that index (0
  // kernel, 1 root, 2 page.bin). The loader command line and the image-wide attributes keep their
  // defaults, which the layout test then checks. The 5000 bytes of root end inside their second
  // page and leave 3192 bytes to pad.
  Image_spec s;
  s.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf -serial_esc", bytes("KERNEL CONTENTS"),
                       {{"nodes", "0-1"}, {"reloc", "1"}}});
  s.modules.push_back({Boot_image::Kind_roottask, "root", "root some args", std::vector<uint8_t>(5000, 0xab), {}});
  s.modules.push_back({Boot_image::Kind_other, "page.bin", "page.bin", std::vector<uint8_t>(4096, 0x11), {}});
  return s;
}

// Keeps the faults that begin with prefix, in their order. An empty prefix matches each of them,
// so the result is then the whole list.
std::vector<std::string> record_faults(const std::vector<std::string> &faults, const std::string &prefix)
{
  std::vector<std::string> out;
  for (const std::string &f : faults)
    if (f.compare(0, prefix.size(), prefix) == 0)
      out.push_back(f);
  return out;
}

// The loader's global must not point into a test's buffer after the test.
struct Keep_header
{
  // Takes the value at construction, so an object of this type has to exist before
  // init_modules_infos() sets the global. The destructor puts the old value back even when a
  // failed ASSERT leaves the test early.
  Boot_image::Mod_header *saved = mod_header;
  ~Keep_header() { mod_header = saved; }
};

} // namespace

// The appended area, the image info block and the PE headers, checked at literal offsets.
TEST(BootimageBuild, WritesTheLayoutTheLoaderReads)
{
  std::vector<uint8_t> stub = pe_stub::make();
  Image_spec plan = sample_spec();
  std::vector<uint8_t> img = build_image(stub, plan);

  ASSERT_EQ(img.size() % 4096, 0u);
  const uint64_t appended = 0x3000;  // the stub ends on a page boundary
  const uint64_t info = pe_stub::info_offset;
  EXPECT_EQ(le(img, info + 36, 4), 2u);   // processed_mark
  EXPECT_EQ(le(img, info + 40, 8), 3u);
  EXPECT_EQ(le(img, info + 48, 8), 0u);   // link_base
  EXPECT_EQ(le(img, info + 56, 8), pe_stub::loader_end);
  EXPECT_EQ(le(img, info + 64, 8), appended);
  EXPECT_EQ(le(img, info + 72, 8), 0u);
  EXPECT_EQ(le(img, info + 88, 8), appended);
  // Outside the info block the stub is unchanged except for the PE sizes.
  for (uint64_t i = 0x1000; i < 0x3000; ++i)
    if (i < info || i >= info + 96) {
      ASSERT_EQ(img[i], stub[i]) << "at " << i;
    }

  // Image-wide attributes: "ATTR", then 1-byte-length entries in ascending key order.
  ASSERT_EQ(memcmp(&img[appended], "ATTR", 4), 0);
  uint64_t p = appended + 4;
  std::vector<std::string> keys;
  const std::map<std::string, std::string> fixed = {
    {"wzi:PT", "rpi"}, {"wzi:rambase", "0x0"}, {"wzi:uefi", "y"}, {"wzi:loadaddr", ""}};
  while (img[p] & 0x80) {
    EXPECT_EQ(img[p], 0x80);
    std::string key(reinterpret_cast<const char *>(&img[p + 3]), img[p + 1]);
    std::string value(reinterpret_cast<const char *>(&img[p + 3 + img[p + 1]]), img[p + 2]);
    if (fixed.count(key)) {
      EXPECT_EQ(value, fixed.at(key)) << key;
    }
    keys.push_back(key);
    p += 3 + img[p + 1] + img[p + 2];
  }
  EXPECT_EQ(img[p], 0);
  EXPECT_EQ(keys, (std::vector<std::string>{"wzi:PT", "wzi:QEMUcmd", "wzi:creation-date", "wzi:creation-host",
                                            "wzi:creation-name", "wzi:creation-user", "wzi:info-url", "wzi:loadaddr",
                                            "wzi:loader-sha256", "wzi:modification-date", "wzi:modification-host",
                                            "wzi:modification-name", "wzi:modification-user", "wzi:rambase",
                                            "wzi:uefi"}));

  // Module header right behind the block padded to 8.
  uint64_t h = le(img, info + 80, 8);
  EXPECT_EQ(h, (p + 1 + 7) / 8 * 8);
  EXPECT_EQ(memcmp(&img[h], "<< Vexo-bootstrap-modinfo-hdr >>", 32), 0);
  EXPECT_EQ(le(img, h + 32, 4), 3u);
  EXPECT_EQ(le(img, h + 36, 4), 0u);
  EXPECT_EQ(cstr(img, h + le(img, h + 40, 8)), "bootstrap -modaddr 0x01100000");
  uint64_t records = h + le(img, h + 48, 8);
  EXPECT_EQ(records, h + 56);

  uint64_t prev_end = 0;
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Module_spec &m = plan.modules[i];
    uint64_t r = records + 96 * i;
    EXPECT_EQ(memcmp(&img[r], "<< Vexo-bootstrap-modinfo-mod >>", 32), 0);
    EXPECT_EQ(le(img, r + 32, 8), m.kind);
    uint64_t start = r + le(img, r + 40, 8);
    EXPECT_EQ(start % 4096, 0u);
    EXPECT_GE(start, prev_end);
    EXPECT_EQ(le(img, r + 48, 4), m.contents.size());
    EXPECT_EQ(le(img, r + 52, 4), m.contents.size());
    EXPECT_TRUE(std::equal(m.contents.begin(), m.contents.end(), img.begin() + start));
    prev_end = start + m.contents.size();
    EXPECT_TRUE(std::all_of(img.begin() + prev_end, img.begin() + (prev_end + 4095) / 4096 * 4096,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cstr(img, r + le(img, r + 56, 8)), m.name);
    EXPECT_EQ(cstr(img, r + le(img, r + 64, 8)), m.cmdline);
    EXPECT_EQ(cstr(img, r + le(img, r + 72, 8)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(cstr(img, r + le(img, r + 80, 8)), md5_hex(m.contents.data(), m.contents.size()));
    uint64_t attrs = le(img, r + 88, 8);
    if (m.attrs.empty()) {
      EXPECT_EQ(attrs, 0u);
    } else {
      // Inside the metadata, before the contents: the loader keeps that range reserved.
      EXPECT_LT(r + attrs, start);
      std::vector<uint8_t> want = {'A', 'T', 'T', 'R', 0x80, 5, 3, 'n', 'o', 'd', 'e', 's', '0', '-', '1',
                                   0x80, 5, 1, 'r', 'e', 'l', 'o', 'c', '1', 0};
      EXPECT_TRUE(std::equal(want.begin(), want.end(), img.begin() + r + attrs));
    }
  }
  EXPECT_EQ(img.size(), (prev_end + 4095) / 4096 * 4096);

  // PE: .data runs to the new end of file; SizeOfImage and SizeOfInitializedData follow.
  uint64_t data_hdr = pe_stub::sections_offset + 40;
  EXPECT_EQ(le(img, data_hdr + 8, 4), img.size() - pe_stub::data_start);   // VirtualSize
  EXPECT_EQ(le(img, data_hdr + 16, 4), img.size() - pe_stub::data_start);  // SizeOfRawData
  EXPECT_EQ(le(img, data_hdr + 12, 4), pe_stub::data_start);
  EXPECT_EQ(le(img, pe_stub::opt_offset + 56, 4), img.size());             // SizeOfImage
  EXPECT_EQ(le(img, 0x10, 8), img.size());  // arm64 header's image_size: all of it is moved
  EXPECT_EQ(le(img, pe_stub::opt_offset + 8, 4), img.size() - pe_stub::data_start);
  EXPECT_EQ(le(img, pe_stub::sections_offset + 16, 4), pe_stub::text_size);  // .text untouched

  EXPECT_EQ(verify_image(img), std::vector<std::string>{});
}

// The loader's own reading of a built image: it finds the header through the info block, and
// every record's contents, name, command line and attributes where the builder put them.
TEST(BootimageBuild, LoaderReadsWhatTheBuilderWrote)
{
  Test_platform_scope scope;
  Keep_header keep;
  std::vector<uint8_t> img = build_image(pe_stub::make(), sample_spec());
  EXPECT_EQ(verify_image(img), std::vector<std::string>{});
  // The image is not copied: base is the buffer's own address, and the loader reads the modules
  // where they lie in it. img must therefore keep its storage until the last look at a module,
  // since start and the strings point into it.
  const uint64_t base = uint64_t(img.data());
  init_modules_infos(&img[pe_stub::info_offset], base, base + img.size());
  Boot_modules_image_mode &store = scope.platform;

  EXPECT_STREQ(loader_cmdline(), "bootstrap -modaddr 0x01100000");
  Image_spec plan = sample_spec();
  // ASSERT, because the loop below asks for a module by index and must not ask for more than the
  // store holds.
  ASSERT_EQ(store.num_modules(), plan.modules.size());
  for (unsigned i = 0; i < plan.modules.size(); ++i) {
    ::Module m = store.module(i);
    const std::vector<uint8_t> &c = plan.modules[i].contents;
    ASSERT_EQ(m.end - m.start, c.size()) << i;
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(m.start), c.data(), c.size()), 0) << i;
    EXPECT_STREQ(m.name, plan.modules[i].name.c_str());
    // A module without attributes gets a null pointer, not an empty block, so code that looks up
    // attributes has to expect null.
    EXPECT_EQ(m.attrs != nullptr, !plan.modules[i].attrs.empty()) << i;
  }
  const uint8_t *value;
  uint64_t len;
  // The value comes back as a pointer and a length. The text is not terminated in the block: the
  // next entry or the end byte follows it at once, so the string has to be built from both.
  ASSERT_TRUE(find_attr(store.module(0).attrs, "reloc", 5, &value, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(value), len), "1");
  // The kernel's "nodes 0-1" keeps it from node 2.
  EXPECT_EQ(store.find_module(Boot_image::Kind_kernel, 1), 0);
  // find_module() gives the index of the module for a kind and a node, or -1 when none fits. The
  // root task has no "nodes" attribute and is found for node 7 as well.
  EXPECT_EQ(store.find_module(Boot_image::Kind_kernel, 2), -1);
  EXPECT_EQ(store.find_module(Boot_image::Kind_roottask, 7), 1);
}

TEST(BootimageBuild, StubNotEndingOnAPageIsPaddedBeforeTheAppendedArea)
{
  std::vector<uint8_t> stub = pe_stub::make();
  stub.resize(stub.size() - 0x10);  // .data now ends 16 bytes before a page boundary
  put_le(stub, pe_stub::sections_offset + 40 + 8, 4, pe_stub::data_size - 0x10);
  put_le(stub, pe_stub::sections_offset + 40 + 16, 4, pe_stub::data_size - 0x10);
  std::vector<uint8_t> img = build_image(stub, sample_spec());
  EXPECT_EQ(le(img, pe_stub::info_offset + 64, 8), 0x3000u);
  EXPECT_EQ(verify_image(img), std::vector<std::string>{});
}

// A stub without an arm64 image header (a plain PE application) gets no image_size written
// into what is then its DOS header.
TEST(BootimageBuild, NoArm64HeaderNoImageSize)
{
  std::vector<uint8_t> stub = pe_stub::make();
  put_le(stub, 0x10, 8, 0x1122334455667788);
  stub[0x38] = 0;  // no magic
  std::vector<uint8_t> img = build_image(stub, sample_spec());
  EXPECT_EQ(le(img, 0x10, 8), 0x1122334455667788u);
  EXPECT_EQ(verify_image(img), std::vector<std::string>{});
}

TEST(BootimageBuild, SameInputsGiveTheSameBytes)
{
  EXPECT_EQ(build_image(pe_stub::make(), sample_spec()), build_image(pe_stub::make(), sample_spec()));
  Image_spec other = sample_spec();
  // Only the date differs from the sample's attributes in intent, and it is written into the
  // image. Without this second comparison, equal bytes would also be the result of a builder that
  // ignores its attributes.
  other.image_attrs = standard_attributes(Identity{"2024-01-01 00:00:00 UTC +0000"});
  EXPECT_NE(build_image(pe_stub::make(), sample_spec()), build_image(pe_stub::make(), other));
}

// Length widths: 1 byte up to 255, then 2 bytes; the reader follows the width codes.
TEST(BootimageBuild, AttributeLengthWidths)
{
  struct Case { size_t key_len, value_len; uint8_t header; };
  // The header byte carries the width codes: the lowest bits for the key, the bits from 0x04 on
  // for the value. 255 still fits one byte and leaves 0x80; a value of 256 gives 0x84 and a key of
  // 256 gives 0x81. 70000 no longer fits two bytes and takes the next code, 0x82.
  const Case cases[] = {{5, 0, 0x80}, {5, 255, 0x80}, {5, 256, 0x84}, {256, 1, 0x81}, {70000, 3, 0x82}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value_len);
    Attribute a{std::string(c.key_len, 'k'), std::string(c.value_len, 'v')};
    std::vector<uint8_t> block = encode_attributes({a});
    // The first four bytes are the marker, so index 4 is the header byte of the first entry.
    EXPECT_EQ(block[4], c.header);
    Image_spec plan = sample_spec();
    // The short entry behind the wide one is the real probe: the reader finds "nodes" only if it
    // stepped over the lengths, the key and the value before it by exactly the right number of
    // bytes.
    plan.modules[1].attrs = {a, {"nodes", ""}};
    // This key sorts behind the standard ones, which start with "wzi:", so the entry is the last
    // of the image-wide block and back() finds it below.
    plan.image_attrs.push_back({"zz-wide", std::string(c.value_len, 'w')});
    std::vector<uint8_t> img = build_image(pe_stub::make(), plan);
    EXPECT_EQ(verify_image(img), std::vector<std::string>{});
    Image_view v;
    std::vector<std::string> faults;
    ASSERT_TRUE(read_image(img, v, faults));
    ASSERT_EQ(v.records[1].attrs.size(), 2u);
    EXPECT_EQ(v.records[1].attrs[0].key, a.key);
    EXPECT_EQ(v.records[1].attrs[0].value, a.value);
    EXPECT_EQ(v.records[1].attrs[1].key, "nodes");
    EXPECT_EQ(v.image_attrs.back().value.size(), c.value_len);
  }
}

TEST(BootimageBuild, RefusesBadStubsAndSpecs)
{
  using Mutate = void (*)(std::vector<uint8_t> &, Image_spec &);
  struct Case { const char *what; Mutate mutate; const char *message; };
  const Case cases[] = {
    {"no MZ", [](auto &s, auto &) { s[0] = 'X'; }, "stub: not a flat PE32+ AArch64 image: no \"MZ\" signature"},
    {"e_lfanew past the end", [](auto &s, auto &) { put_le(s, 0x3c, 4, 0xfffffff0); },
     "stub: not a flat PE32+ AArch64 image: no \"PE\" signature at the offset stored at 0x3c (0xfffffff0)"},
    {"x86-64 machine", [](auto &s, auto &) { put_le(s, pe_stub::coff_offset, 2, 0x8664); },
     "stub: not a flat PE32+ AArch64 image: machine 0x8664, not AArch64 (0xaa64)"},
    {"PE32 optional header", [](auto &s, auto &) { put_le(s, pe_stub::opt_offset, 2, 0x10b); },
     "stub: not a flat PE32+ AArch64 image: optional header magic 0x10b, not PE32+ (0x20b)"},
    {".data not flat", [](auto &s, auto &) { put_le(s, pe_stub::sections_offset + 40 + 20, 4, 0x2200); },
     "stub: not a flat PE32+ AArch64 image: section .data has file offset 0x2200 but address 0x2000"},
    {".data not last", [](auto &s, auto &) { memcpy(&s[pe_stub::sections_offset + 40], ".bss\0\0\0\0", 8); },
     "stub: the last PE section is .bss, not .data"},
    {"bytes behind .data", [](auto &s, auto &) { s.resize(s.size() + 4096); },
     "stub: the last PE section ends at 0x3000, not at the end of the file (0x4000)"},
    {"no info magic", [](auto &s, auto &) { s[pe_stub::info_offset + 3] = 'x'; },
     "stub: no image info block (magic \"<< Vexo Bootstrap Image Info >>\") in section .data"},
    {"two info magics", [](auto &s, auto &) { memcpy(&s[pe_stub::data_start + 0x900], &s[pe_stub::info_offset], 32); },
     "stub: image info magic found 2 times in section .data (at 0x2100 and 0x2900)"},
    {"already built", [](auto &s, auto &) { put_le(s, pe_stub::info_offset + 36, 4, 2); },
     "stub: the image info block is already filled in (processed_mark 2); build from the loader stub, not from a "
     "built image"},
    {"loader_end 0", [](auto &s, auto &) { put_le(s, pe_stub::info_offset + 56, 8, 0); },
     "stub: the image info block's loader_end (0x0) does not lie behind the block inside the file"},
    {"empty module", [](auto &, auto &plan) { plan.modules[2].contents.clear(); },
     "module 'page.bin' is empty (modules must not have zero size)"},
    {"128 modules", [](auto &, auto &plan) { plan.modules.resize(128, plan.modules[2]); },
     "128 modules give more than 128 module info entries (one is kept for the device tree)"},
    {"257 modules", [](auto &, auto &plan) { plan.modules.resize(257, plan.modules[2]); },
     "257 modules, more than the loader's module sorter holds (256)"},
    {"duplicate image attribute", [](auto &, auto &plan) { plan.image_attrs.push_back({"wzi:PT", "x"}); },
     "image attribute 'wzi:PT' given twice"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> stub = pe_stub::make();
    Image_spec plan = sample_spec();
    c.mutate(stub, plan);
    try {
      build_image(stub, plan);
      ADD_FAILURE() << c.what << ": built";
    } catch (const Error &e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
  Image_spec most = sample_spec();
  most.modules.resize(127, most.modules[2]);
  EXPECT_EQ(verify_image(build_image(pe_stub::make(), most)), std::vector<std::string>{});
}

// ---- Manifest.

TEST(BootimageManifest, Entries)
{
  Manifest m = parse_manifest("# a system\n"
                              "cmdline  bootstrap  -modaddr 0x02000000 -wait   \n"
                              "kernel   bin/kernel.elf -serial_esc   # the kernel\n"
                              "  tessel /abs/tessel.elf\n"
                              "roottask root.elf some  args#notacomment\n"
                              "module   lib/libc.so\n"
                              "  attr   nodes 0-1:3\n"
                              "  attr   reloc\n"
                              "\n",
                              "sys/manifest.txt");
  EXPECT_EQ(m.loader_cmdline, "bootstrap -modaddr 0x02000000 -wait");
  struct Want { unsigned kind; const char *resolved, *name, *cmdline; unsigned line; };
  const Want want[] = {
    {1, "sys/bin/kernel.elf", "kernel.elf", "kernel.elf -serial_esc", 3},
    {2, "/abs/tessel.elf", "tessel.elf", "tessel.elf", 4},
    {3, "sys/root.elf", "root.elf", "root.elf some args#notacomment", 5},
    {0, "sys/lib/libc.so", "libc.so", "libc.so", 6},
  };
  ASSERT_EQ(m.entries.size(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(m.entries[i].kind, want[i].kind);
    EXPECT_EQ(m.entries[i].resolved_path, want[i].resolved);
    EXPECT_EQ(m.entries[i].name, want[i].name);
    EXPECT_EQ(m.entries[i].cmdline, want[i].cmdline);
    EXPECT_EQ(m.entries[i].line, want[i].line);
  }
  ASSERT_EQ(m.entries[3].attrs.size(), 2u);
  EXPECT_EQ(m.entries[3].attrs[0].value, "0-1:3");
  EXPECT_EQ(m.entries[3].attrs[1].key, "reloc");
  EXPECT_EQ(m.entries[3].attrs[1].value, "");
  EXPECT_TRUE(m.entries[0].attrs.empty());
  EXPECT_EQ(parse_manifest("kernel k\n", "m").loader_cmdline, "bootstrap -modaddr 0x01100000");
  Manifest own = parse_manifest("platform  rpi\nqemu  qemu-system-aarch64  -M virt -kernel $IMAGE  # how\n", "m");
  EXPECT_EQ(own.platform, "rpi");
  EXPECT_EQ(own.qemu, "qemu-system-aarch64 -M virt -kernel $IMAGE");
  EXPECT_EQ(parse_manifest("kernel k\n", "m").qemu, "");
}

TEST(BootimageManifest, Errors)
{
  std::string many;
  for (int i = 0; i < 128; ++i)
    many += "module f" + std::to_string(i) + "\n";
  struct Case { std::string text; const char *message; };
  const Case cases[] = {
    {"kernel k\nbootloader x\n", "m.txt:2: unknown keyword 'bootloader' (expected cmdline, creator, platform, qemu, kernel, tessel, roottask, module or attr)"},
    {"# nothing yet\n  attr nodes 1\nkernel k\n", "m.txt:2: 'attr' before any module"},
    {"kernel\n", "m.txt:1: 'kernel' needs a file name"},
    {"kernel k\n  attr\n", "m.txt:2: 'attr' needs a key"},
    {"kernel k\n  attr reloc 1\n  attr reloc 2\n", "m.txt:3: attribute 'reloc' given twice for k"},
    {"kernel k\n  attr nodes 1x-3\n", "m.txt:2: bad 'nodes' value '1x-3': item '1x-3' is not N or A-B"},
    {"kernel k\n  attr nodes 1-2-3\n", "m.txt:2: bad 'nodes' value '1-2-3': item '1-2-3' is not N or A-B"},
    {"kernel k\n  attr nodes 0-1:7:2x\n", "m.txt:2: bad 'nodes' value '0-1:7:2x': item '2x' is not N or A-B"},
    {"kernel k\n  attr nodes 4294967296\n",
     "m.txt:2: bad 'nodes' value '4294967296': item '4294967296' has a number above 4294967295"},
    {"cmdline a\ncmdline b\n", "m.txt:2: a second 'cmdline' line"},
    {"platform rpi\nplatform uefi\n", "m.txt:2: a second 'platform' line"},
    {"qemu a\nkernel k\nqemu b\n", "m.txt:3: a second 'qemu' line"},
    {"platform  # none\n", "m.txt:1: 'platform' needs the platform type"},
    {"qemu\n", "m.txt:1: 'qemu' needs a command line"},
    {"cmdline   # none\n", "m.txt:1: 'cmdline' needs the loader's command line"},
    {"module dir/\n", "m.txt:1: 'dir/' does not name a file"},
    {many, "m.txt:128: 128 modules give more than 128 module info entries (one is kept for the device tree)"},
  };
  for (const Case &c : cases) {
    try {
      parse_manifest(c.text, "m.txt");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // What the loader accepts as "nodes" values passes.
  for (const char *ok : {"", "0", "1-3", "0:4-6", "2-1", "-3", "4-", "1::2"})
    EXPECT_EQ(check_nodes_value(ok), "") << ok;
}

// A fresh folder for one test, removed with all its contents at the end of the scope, also after a
// failed ASSERT. A command that runs in another process must have finished by then.
struct Temp_dir
{
  fs::path path;
  Temp_dir()
  {
    std::string t = (fs::temp_directory_path() / "bootimage-test-XXXXXX").string();
    // mkdtemp() replaces the six X in the buffer it is given, so t has to be a writable string;
    // the result is the name of the folder that was created.
    path = mkdtemp(t.data());
  }
  ~Temp_dir() { fs::remove_all(path); }
  std::string write(const std::string &name, const std::vector<uint8_t> &data) const
  {
    // The stream is a temporary and is closed at the end of this statement, so the file is
    // complete when the path is returned. An existing file is replaced. A folder in the name has
    // to exist already; the round-trip test creates "bin" before it writes there.
    std::ofstream(path / name, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
    return (path / name).string();
  }
  std::string write(const std::string &name, const std::string &text) const { return write(name, bytes(text)); }
};

// Sets an environment variable (nullptr: unsets it) for a scope.
struct Env
{
  const char *name;
  std::string saved;
  bool had;
  Env(const char *n, const char *v) : name(n), had(getenv(n))
  {
    if (had) saved = getenv(n);
    v ? (void)setenv(n, v, 1) : (void)unsetenv(n);
  }
  ~Env() { had ? (void)setenv(name, saved.c_str(), 1) : (void)unsetenv(name); }
};

// The build's time is the variable's, else the commit's, else a fixed one, shown in UTC whatever
// the zone; who built the image only when the manifest asks for it.
TEST(BootimageBuild, IdentityFromTheCommitNotTheMachine)
{
  Temp_dir repo, outside;
  // A commit of a known time (2020-09-13 12:26:40 UTC), made by the test.
  std::string const git = "cd " + repo.path.string() + " && git init -q . && git -c user.name=t -c user.email=t@t "
                          "commit -q --allow-empty -m x";
  ASSERT_EQ(system(("export GIT_COMMITTER_DATE=\"1600000000 +0000\" GIT_AUTHOR_DATE=\"1500000000 +0000\"; " + git).c_str()), 0);
  fs::create_directory(repo.path / "sub");
  Env tz("TZ", "Pacific/Kiritimati");  // UTC+14: a local time would show another day
  Env host("BOOTIMAGE_HOST", "buildhost"), user("BOOTIMAGE_USER", "jdoe"), name("BOOTIMAGE_NAME", "Jane Doe");
  struct Case { const char *epoch; std::string folder; const char *date; };
  const Case cases[] = {
    {"1700000000", repo.path.string(), "2023-11-14 22:13:20 UTC +0000"},
    {"1700000000", outside.path.string(), "2023-11-14 22:13:20 UTC +0000"},
    {nullptr, (repo.path / "sub").string() + "/", "2020-09-13 12:26:40 UTC +0000"},
    {nullptr, outside.path.string(), "1970-01-01 00:00:00 UTC +0000"},
  };
  for (const Case &c : cases) {
    Env epoch("SOURCE_DATE_EPOCH", c.epoch);
    Identity id = identity_from_environment("out.efi", c.folder, false);
    EXPECT_EQ(id.date, c.date) << c.folder;
    EXPECT_EQ(id.host + id.user + id.name, "") << "no names unless the manifest asks";
  }

  Env epoch("SOURCE_DATE_EPOCH", "1700000000");
  Identity id = identity_from_environment("out.efi", outside.path.string(), true);
  EXPECT_EQ(id.host, "buildhost");
  EXPECT_EQ(id.user, "jdoe");
  EXPECT_EQ(id.name, "Jane Doe");
  std::vector<Attribute> attrs = standard_attributes(id);
  auto value = [&](const char *key) {
    for (const Attribute &a : attrs)
      if (a.key == key) return a.value;
    return std::string("<missing>");
  };
  EXPECT_EQ(value("wzi:modification-date"), id.date);
  EXPECT_EQ(value("wzi:creation-user"), "jdoe");
  EXPECT_NE(value("wzi:QEMUcmd").find("raspi3b"), std::string::npos);
  EXPECT_NE(value("wzi:QEMUcmd").find("-kernel out.efi"), std::string::npos);
  EXPECT_EQ(value("wzi:PT"), "rpi");
  // A manifest's own platform and command line, the image's name for each $IMAGE.
  id.platform = "uefi";
  id.qemu = "qemu-system-aarch64 -M virt -kernel $IMAGE -append $IMAGE";
  attrs = standard_attributes(id);
  EXPECT_EQ(value("wzi:PT"), "uefi");
  EXPECT_EQ(value("wzi:QEMUcmd"), "qemu-system-aarch64 -M virt -kernel out.efi -append out.efi");
  {
    Env h("BOOTIMAGE_HOST", nullptr);
    char machine[256] = "";
    gethostname(machine, sizeof machine);
    EXPECT_EQ(identity_from_environment("x", outside.path.string(), true).host, machine);
  }

  for (const char *bad : {"", "12x", "-5", "99999999999999999999"}) {
    Env e("SOURCE_DATE_EPOCH", bad);
    EXPECT_THROW(identity_from_environment("x", repo.path.string(), false), Error) << bad;
  }
}

TEST(BootimageManifest, ModuleFilesAreReadAndChecked)
{
  Temp_dir d;
  d.write("k.elf", "kernel");
  d.write("empty", "");
  std::string m = d.write("m", "kernel k.elf\nmodule empty\n");
  try {
    load_manifest(m, nullptr);
    ADD_FAILURE();
  } catch (const Error &e) {
    EXPECT_EQ(std::string(e.what()), m + ":2: '" + (d.path / "empty").string() + "' is empty (modules must not have zero size)");
  }
  m = d.write("m", "kernel k.elf\nmodule missing\n");
  try {
    load_manifest(m, nullptr);
    ADD_FAILURE();
  } catch (const Error &e) {
    EXPECT_EQ(std::string(e.what()), m + ":2: cannot read module: " + (d.path / "missing").string() + ": No such file or directory");
  }
  std::vector<std::string> warnings;
  // A missing kernel is a warning and not an error: the spec is returned all the same. The list
  // for warnings may be null, as in the calls above, when the caller does not want them.
  Image_spec plan = load_manifest(d.write("m", "module k.elf extra\n"), &warnings);
  ASSERT_EQ(plan.modules.size(), 1u);
  EXPECT_EQ(plan.modules[0].contents, bytes("kernel"));
  EXPECT_EQ(plan.modules[0].cmdline, "k.elf extra");
  EXPECT_EQ(warnings, std::vector<std::string>{m + ": warning: no kernel module; the loader will stop with \"No kernel module available\""});
}

// ---- Files.

namespace {

// The message of the Error f throws, or "no error".
template <typename F>
std::string error_of(F f)
{
  // Turns success and failure into one text, so a single EXPECT_EQ can ask for either. Only Error
  // is caught; another exception passes through and fails the test.
  try {
    f();
  } catch (const Error &e) {
    return e.what();
  }
  return "no error";
}

std::set<std::string> names_in(const fs::path &dir)
{
  // The bare names of the folder's direct entries, hidden files included. The set makes the
  // comparison independent of the order in which the file system lists them, and any temporary
  // file left behind would show up as an extra name.
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

} // namespace

TEST(BootimageFiles, OutputReplacesOnlyARegularFile)
{
  Temp_dir d;
  const std::string target = d.write("target", "precious");
  const std::string out = (d.path / "out.efi").string();
  // The first call creates the file and the second replaces it. "two" must be there alone.
  write_file(out, bytes("one"));
  write_file(out, bytes("two"));
  EXPECT_EQ(read_file(out), bytes("two"));
  // A link planted where a temporary file might go is never followed.
  fs::create_symlink(target, (d.path / ".bootimage-00000000").string());
  write_file(out, bytes("three"));
  EXPECT_EQ(read_file(out), bytes("three"));
  EXPECT_EQ(read_file(target), bytes("precious"));
  EXPECT_TRUE(fs::is_symlink(d.path / ".bootimage-00000000"));

  // The setup step is a std::function because some of the lambdas capture the folder and the
  // target. It is run only just before its case, so a refused object from one case is still in the
  // folder during the next.
  struct Case { const char *what; std::string path; std::function<void(const std::string &)> make; const char *why; };
  const Case cases[] = {
    {"a link to a file", (d.path / "link").string(), [&](auto &p) { fs::create_symlink(target, p); }, "is a symbolic link"},
    {"a dangling link", (d.path / "dangling").string(), [&](auto &p) { fs::create_symlink(d.path / "nowhere", p); },
     "is a symbolic link"},
    {"a pipe", (d.path / "pipe").string(), [](auto &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
    {"a folder", (d.path / "folder").string(), [](auto &p) { fs::create_directory(p); }, "is a directory"},
  };  // a pipe stands for devices too: a test must not risk a real device node
  for (const Case &c : cases) {
    c.make(c.path);
    // symlink_status() looks at the link itself. With status() a link to a regular file would
    // count as a regular file, and a link that was replaced by one would go unnoticed.
    fs::file_type const type = fs::symlink_status(c.path).type();
    EXPECT_EQ(error_of([&] { write_file(c.path, bytes("data")); }), c.path + ": " + c.why + "; only a regular file is replaced")
      << c.what;
    EXPECT_EQ(fs::symlink_status(c.path).type(), type) << c.what;
  }
  EXPECT_EQ(read_file(target), bytes("precious"));
  // The four refused objects, the link with the temporary-looking name and the one output are all
  // that may be in the folder.
  EXPECT_EQ(names_in(d.path), (std::set<std::string>{".bootimage-00000000", "dangling", "folder", "link", "out.efi",
                                                     "pipe", "target"}));  // no temporary file left
}

// Two builds to one output: whichever renames last wins, and the output is one whole image.
TEST(BootimageFiles, ConcurrentWritersLeaveOneWholeFile)
{
  Temp_dir d;
  const std::string out = (d.path / "out.efi").string();
  // The two contents differ in length and in every byte, so a file put together from both writers
  // equals neither.
  const std::vector<uint8_t> a(3 << 20, 0xaa), b(2 << 20, 0x55);
  for (int round = 0; round < 10; ++round) {
    // Each thread stores its result in its own slot, and the slots are read only after both joins,
    // so they need no lock. The joins also come before the strings and the lambda go out of scope,
    // which the threads refer to.
    std::string errors[2];
    auto writer = [&](int i) { errors[i] = error_of([&] { write_file(out, i ? b : a); }); };
    std::thread t0(writer, 0), t1(writer, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(errors[0], "no error") << "round " << round;
    EXPECT_EQ(errors[1], "no error") << "round " << round;
    // The order of the two renames is open, so either content is right. What is checked is that
    // the file is one of them as a whole.
    std::vector<uint8_t> const got = read_file(out);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes, a mixture";
  }
  EXPECT_EQ(names_in(d.path), std::set<std::string>{"out.efi"});
}

// A module's size is checked from the file system before anything is read: a file of 4 GiB is
// refused at once.
TEST(BootimageFiles, SizesAreCheckedBeforeReading)
{
  Temp_dir d;
  const std::string ten = d.write("ten", std::string(10, 'x'));
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9.
  EXPECT_EQ(read_file(ten, 10).size(), 10u);
  EXPECT_EQ(error_of([&] { read_file(ten, 9); }), ten + ": 10 bytes, larger than 9 bytes");

  const std::string big = (d.path / "big").string();
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 2^32 bytes, one more than the 4-byte size field of a module record can hold.
  ASSERT_EQ(ftruncate(fd, off_t(1) << 32), 0);  // sparse: no data to read
  close(fd);
  const std::string m = d.write("m", "kernel ten\nmodule big\n");
  EXPECT_EQ(error_of([&] { load_manifest(m, nullptr); }),
            m + ":2: cannot read module: " + big + ": 4294967296 bytes, larger than 4294967295 bytes");
}

// ---- Reading damaged images.

TEST(BootimageVerify, NamesEachFault)
{
  const std::vector<uint8_t> good = build_image(pe_stub::make(), sample_spec());
  const uint64_t h = le(good, pe_stub::info_offset + 80, 8);
  const uint64_t rec0 = h + 56, rec1 = rec0 + 96;
  const uint64_t start1 = rec1 + le(good, rec1 + 40, 8);
  struct Case { const char *what; std::function<void(std::vector<uint8_t> &)> damage; std::string fault; };
  const Case cases[] = {
    {"flipped content byte", [&](auto &f) { f[start1 + 100] ^= 1; },
     "record 1 (root): digest mismatch: the record says " + md5_hex(&good[start1], 5000) + ", the contents give " +
       [&] { auto c = std::vector<uint8_t>(5000, 0xab); c[100] ^= 1; return md5_hex(c.data(), c.size()); }()},
    {"start beyond the file", [&](auto &f) { put_le(f, rec1 + 40, 8, f.size()); },
     "record 1: contents [" + hx(rec1 + good.size()) +
       ", +0x1388) lie outside the file (" + hx(good.size()) + " bytes)"},
    {"misaligned start", [&](auto &f) { put_le(f, rec1 + 40, 8, start1 + 8 - rec1); },
     "record 1 (root): contents at " + hx(start1 + 8) +
       " are not on a 4 KiB boundary"},
    {"misaligned header", [&](auto &f) { put_le(f, pe_stub::info_offset + 80, 8, h + 4); },
     "module header at " + hx(h + 4) +
       " is not 8-byte aligned (the loader stops)"},
    {"processed_mark 0", [&](auto &f) { put_le(f, pe_stub::info_offset + 36, 4, 0); },
     "image info block at 0x2100: processed_mark is 0 (the loader stops: post-processing did not run)"},
    {"size 0", [&](auto &f) { put_le(f, rec0 + 48, 4, 0); }, "record 0 (kernel.elf): size 0 (the loader stops: modules must not have zero size)"},
    {"kind 5", [&](auto &f) { put_le(f, rec0 + 32, 8, 5); }, "record 0 (kernel.elf): flags 0x5: kind 5 is not one the builder writes"},
    {"name outside", [&](auto &f) { put_le(f, rec0 + 56, 8, f.size()); },
     "record 0: the name at offset " + hx(good.size()) + " is not a string inside the file"},
    {"records past the end", [&](auto &f) { put_le(f, h + 32, 4, 0xffffffff); },
     "module header: 4294967295 records at offset 0x38 do not fit in the file"},
    {"SizeOfImage not grown", [&](auto &f) { put_le(f, pe_stub::opt_offset + 56, 4, 0x3000); },
     "PE: SizeOfImage is 0x3000, expected " + hx(good.size())},
    {"image_size not grown", [&](auto &f) { put_le(f, 0x10, 8, 0); },
     "arm64 image header: image_size is 0x0, expected " + hx(good.size()) +
       "; a previous stage that moves the image would move only part of it"},
    {"two modules in one place", [&](auto &f) { put_le(f, rec1 + 40, 8, rec0 + le(good, rec0 + 40, 8) - rec1); },
     "record 1 (root): contents overlap those of record 0"},
    {"no ATTR at attrs_offset", [&](auto &f) { f[rec0 + le(good, rec0 + 88, 8)] = 'X'; },
     "record 0 (kernel.elf): attrs_offset " + hx(le(good, rec0 + 88, 8)) +
       " points at no \"ATTR\" block"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    std::vector<std::string> faults = verify_image(f);
    EXPECT_NE(std::find(faults.begin(), faults.end(), c.fault), faults.end())
      << c.what << ": wanted\n  " << c.fault << "\ngot\n  " << ::testing::PrintToString(faults);
  }
  EXPECT_EQ(record_faults(verify_image(good), ""), std::vector<std::string>{});
}

// The PE fields UEFI firmware acts on before the loader runs: each mutant (values that stop
// the firmware, or make it jump into nothing) is refused naming the field it changed.  The expected values
// are the stand-in stub's layout: entry at its text, headers of one page, EFI application (10).
TEST(BootimageVerify, FirmwareFieldsAreThoseTheStubIsBuiltWith)
{
  const std::vector<uint8_t> good = build_image(pe_stub::make(), sample_spec());
  ASSERT_EQ(verify_image(good), std::vector<std::string>{});
  const uint64_t opt = pe_stub::opt_offset, text = pe_stub::sections_offset, data = text + 40;
  struct Case { uint64_t at; unsigned width; uint64_t value; std::string fault; uint64_t also_at = 0; };
  const Case cases[] = {
    {opt + 16, 4, 0, "PE: AddressOfEntryPoint 0x0 lies outside the code of .text [0x1000, 0x2000)"},
    {opt + 16, 4, 0xffffffff, "PE: AddressOfEntryPoint 0xffffffff is not 4-byte aligned"},
    {opt + 16, 4, 0x1001, "PE: AddressOfEntryPoint 0x1001 is not 4-byte aligned"},
    {opt + 16, 4, 0xfff, "PE: AddressOfEntryPoint 0xfff is not 4-byte aligned"},
    {opt + 16, 4, 0xffc, "PE: AddressOfEntryPoint 0xffc lies outside the code of .text"},
    {opt + 16, 4, 0x1ffc, ""},  // the last instruction of the code
    {opt + 16, 4, 0x2000, "PE: AddressOfEntryPoint 0x2000 lies outside the code of .text"},
    {text + 16, 4, 0, "PE: section .text: SizeOfRawData is 0x0, expected its VirtualSize 0x1000"},
    {text + 16, 4, 0x1001, "PE: section .text: SizeOfRawData is 0x1001, expected its VirtualSize 0x1000"},
    {text + 8, 4, 0x1001, "PE: section .text: SizeOfRawData is 0x1000, expected its VirtualSize 0x1001"},
    {text + 8, 4, 2, "PE: AddressOfEntryPoint 0x1000 lies outside the code of .text [0x1000, 0x1002)", text + 16},
    {data + 12, 4, 0x1800, "PE: section .data: VirtualAddress is 0x1800, expected 0x2000", data + 20},
    {text + 36, 4, 0xc0000040, "PE: section .text: Characteristics are 0xc0000040, expected 0x60000020"},
    {data + 36, 4, 0x60000020, "PE: section .data: Characteristics are 0x60000020, expected 0xc0000040"},
    {opt + 60, 4, 0, "PE: SizeOfHeaders is 0x0, expected 0x1000"},
    {opt + 60, 4, 0xff, "PE: SizeOfHeaders is 0xff, expected 0x1000"},
    {opt + 60, 4, 0x1001, "PE: SizeOfHeaders is 0x1001, expected 0x1000"},
    {opt + 68, 2, 0, "PE: Subsystem is 0, expected 10 (EFI application)"},
    {opt + 68, 2, 0xff, "PE: Subsystem is 255, expected 10 (EFI application)"},
    {opt + 68, 2, 11, "PE: Subsystem is 11, expected 10 (EFI application)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault.empty() ? "sound" : c.fault);
    std::vector<uint8_t> f = good;
    put_le(f, c.at, c.width, c.value);
    if (c.also_at)
      put_le(f, c.also_at, c.width, c.value);
    // The field's rule, not the record of the loader's bytes (which no changed field passes).
    std::vector<std::string> faults = verify_image(f);
    faults.erase(std::remove_if(faults.begin(), faults.end(),
                                [](const std::string &f) { return f.rfind("loader: the bytes of its headers", 0) == 0; }),
                 faults.end());
    if (c.fault.empty()) {
      EXPECT_EQ(faults, std::vector<std::string>{});
      continue;
    }
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const std::string &f) { return f.rfind(c.fault, 0) == 0; }))
      << ::testing::PrintToString(faults);
  }

  // Fields neither the firmware nor the loader reads (AAVMF starts images with any of these, as
  // the QEMU tests show): a warning naming the field, no fault.
  struct Unread { uint64_t at; uint64_t value; const char *warning; } const unread[] = {
    {opt + 4, 0x1004, "PE: SizeOfCode is 0x1004, the code sections hold 0x1000"},
    {opt + 20, 0, "PE: BaseOfCode is 0x0, expected .text's VirtualAddress 0x1000"},
    {opt + 8, 0x1234, "PE: SizeOfInitializedData is 0x1234, the sections hold 0x"},
    {opt + 8, le(good, opt + 8, 4) - 1, "PE: SizeOfInitializedData is"},
  };
  for (const Unread &c : unread) {
    SCOPED_TRACE(c.warning);
    std::vector<uint8_t> f = good;
    put_le(f, c.at, 4, c.value);
    std::vector<std::string> warnings;
    EXPECT_EQ(verify_all(f, false, &warnings), std::vector<std::string>{});
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("UEFI firmware and the loader do not read it"), std::string::npos);
  }
}

// The loader part of an image: each change is refused naming what changed, by the rule the
// raw entry relies on (the architecture's encodings and the arm64 header's text_offset as
// literals) and by the digests the builder recorded of each part.
TEST(BootimageVerify, TheLoaderPartAsBuilt)
{
  const std::vector<uint8_t> good = build_image(pe_stub::make(), sample_spec());
  std::vector<std::string> warnings;
  ASSERT_EQ(verify_image(good, {}, &warnings), std::vector<std::string>{});
  EXPECT_EQ(warnings, std::vector<std::string>{});
  const uint64_t rela = pe_stub::rela_start, end = pe_stub::loader_end, opt = pe_stub::opt_offset;
  const std::string code = "loader: the bytes of its code [0x1000, 0x2000) are not those the builder wrote";
  const std::string relocations = "loader: the bytes of its relocations [0x2800, 0x3000) are not those";
  struct Case
  {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    std::vector<std::string> faults;  // each the start of one fault; none other
  } const cases[] = {
    {"a byte of the code", [](auto &f) { f[pe_stub::text_start + 0x100] ^= 1; }, {code}},
    {"a byte of the data", [](auto &f) { f[pe_stub::data_start + 4] ^= 1; },
     {"loader: the bytes of its data [0x2000, 0x2800) are not those the builder wrote"}},
    {"a byte of the dynamic table's padding", [=](auto &f) { f[end + 0x3f] ^= 1; }, {relocations}},
    {"the first instruction", [](auto &f) { put_le(f, 0, 4, 0xd503201f); },
     {"PE headers: not a flat PE32+ AArch64 image: no \"MZ\" signature"}},
    {"the first instruction's other bytes", [](auto &f) { f[3] = 0x3a; },
     {"loader: the first instruction is 0x3a405a4d, not 0xfa405a4d", "loader: the bytes of its headers"}},
    {"the branch to the next instruction", [](auto &f) { put_le(f, 4, 4, 0x14000001); },
     {"loader: the branch at +0x4 goes to 0x8, which is not the raw entry", "loader: the bytes of its headers"}},
    {"the branch to the code's first instruction", [](auto &f) { put_le(f, 4, 4, 0x14000000 | (0x1000 - 4) / 4); },
     {"loader: the branch at +0x4 goes to 0x1000, which is not the raw entry", "loader: the bytes of its headers"}},
    {"the branch made a call", [](auto &f) { put_le(f, 4, 4, 0x94000000 | (0x1010 - 4) / 4); },
     {"loader: the instruction at +0x4 is 0x94000403, not the branch to the raw entry", "loader: the bytes of its headers"}},
    {"the raw entry's first instruction", [](auto &f) { put_le(f, pe_stub::raw_entry, 4, 0xd503201f); },
     {"loader: the branch at +0x4 goes to 0x1010, which is not the raw entry", code}},
    {"text_offset 2 MiB", [](auto &f) { put_le(f, 8, 8, 0x200000); },
     {"arm64 image header: text_offset is 0x200000, expected 0x80000", "loader: the bytes of its headers"}},
    {"a relocation entry far outside the image", [=](auto &f) { put_le(f, rela, 8, 0x7fff0000000); },
     {"loader: the relocation entry at 0x2840 names the word at 0x7fff0000000, outside the loader's code and data",
      relocations}},
    {"a relocation entry for the loader's last word", [=](auto &f) { put_le(f, rela, 8, end - 8); }, {relocations}},
    {"a relocation entry for a word across the loader's end", [=](auto &f) { put_le(f, rela + 24, 8, end - 4); },
     {"loader: the relocation entry at 0x2858 names the word at 0x27fc, outside", relocations}},
    {"a relocation entry off its alignment", [=](auto &f) { put_le(f, rela, 8, pe_stub::data_start + 0x11); },
     {"loader: the relocation entry at 0x2840 names the word at 0x2011, off its 8-byte alignment", relocations}},
    {"a relocation entry of another type", [=](auto &f) { put_le(f, rela + 8, 8, 257); },
     {"loader: the relocation entry at 0x2840 is of type 257, which the loader does not apply", relocations}},
    {"the relocation table's entry size", [=](auto &f) { put_le(f, end + 40, 8, 16); },
     {"loader: the loader's relocation table [0x2840, +0x30) has entries of 16 bytes, not 24", relocations}},
    {"the relocation table behind the image", [=](auto &f) { put_le(f, end + 8, 8, 0x7fff0000000); },
     {"loader: the loader's relocation table [0x7fff0000000, +0x30) lies outside", relocations}},
    {"SizeOfInitializedData, read by nobody", [=](auto &f) { put_le(f, opt + 8, 4, 0x1234); }, {}},
    {"the PE checksum, which signing writes", [=](auto &f) { put_le(f, opt + 64, 4, 0x1234); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.change(f);
    std::vector<std::string> const faults = verify_image(f);
    EXPECT_EQ(faults.size(), c.faults.size()) << ::testing::PrintToString(faults);
    for (const std::string &want : c.faults)
      EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [&](const std::string &f) { return f.rfind(want, 0) == 0; }))
        << want << "\n" << ::testing::PrintToString(faults);
  }

  // An image from a builder that recorded no digests: its rules only, and a warning that says so.
  std::vector<uint8_t> old = good;
  const std::string key = "wzi:loader-sha256";
  auto at = std::search(old.begin(), old.end(), key.begin(), key.end());
  ASSERT_NE(at, old.end());
  at[11] = 'x';  // "wzi:loader-xha256": another key, which the readers list like any other
  warnings.clear();
  EXPECT_EQ(verify_image(old, {}, &warnings), std::vector<std::string>{});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("loader: the image records no digests of the loader's bytes", 0), 0u) << warnings[0];
}

namespace {

// The loader's own reading of an image, as the entry and the start-up sequence do it up to the
// kernel lookup: its end from its PE headers, the image start, its own range ".bootstrap", the
// module regions, the kernel for node 0.  RAM is taken to hold the whole image, as under UEFI.
// Returns what the loader printed when it stopped, else an empty text.
std::string loader_stops(std::vector<uint8_t> img)
{
  // img is a copy, so whatever the loader changes in it stays out of the caller's image. The
  // guards declared here put the loader's global state back, which matters because the random test
  // calls this 1500 times in one process.
  Test_platform_scope scope;
  Fresh_region_lists lists;
  Keep_header keep;
  // Restores the flag on each way out, including an exception that is not caught below.
  struct Keep_flag
  {
    bool saved = image_loaded_by_firmware;
    ~Keep_flag() { image_loaded_by_firmware = saved; }
  } keep_flag;
  image_loaded_by_firmware = true;
  const uint64_t base = uint64_t(img.data());
  bool stopped = false;
  // Everything the loader prints from here on goes into the capture. It has to be ended by
  // GetCapturedStdout() before the next call starts another one, so no return may come in between.
  testing::internal::CaptureStdout();
  try {
    const uint64_t own_end = base + pe_stub::loader_end;  // the link's end of the stand-in loader
    init_modules_infos(&img[pe_stub::info_offset], base, pe_image_end(img.data()), own_end);
    // A region's end is its last byte, hence own_end - 1. The loader's own range has to be in the
    // list before reserve() adds the modules, so that a module lying over the loader is noticed.
    regions_list.add(Region(base, own_end - 1, ".bootstrap", Region::Boot));
    scope.platform.reserve();
    // A missing kernel does not throw: find_module() only returns a negative index. The message is
    // printed here so that this case looks like the other stops.
    if (scope.platform.find_module(Boot_image::Kind_kernel, 0) < 0) {
      printf("No kernel module available\n");
      stopped = true;
    }
  } catch (const Rebooted &) {
    stopped = true;
  }
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  // Text printed without a stop is dropped, since the callers take any text as a stop.
  return stopped ? out : "";
}

} // namespace

// Kinds swapped between the kernel and the root task leave the metadata sound; verify refuses
// the image for the binaries: the "kernel" has no kernel info page.
TEST(BootimageVerify, SwappedKindsAreRefusedByTheBinaryChecks)
{
  // The names stay with the files while the kinds are chosen by the caller, so a swapped image has
  // "roottask.elf" recorded as the kernel.
  auto image_with = [](unsigned kernel_kind, unsigned roottask_kind) {
    Image_spec plan;
    plan.modules.push_back({kernel_kind, "kernel.elf", "kernel.elf", read_fixture("kernel.elf"), {}});
    plan.modules.push_back({roottask_kind, "roottask.elf", "roottask.elf", read_fixture("tessel.elf"), {}});
    return build_image(pe_stub::make(), plan);
  };
  const std::vector<uint8_t> right = image_with(Boot_image::Kind_kernel, Boot_image::Kind_roottask);
  // The image with the right kinds is checked first, so the fault found below comes from the swap
  // and not from the fixtures.
  EXPECT_EQ(check_image_binaries(right), std::vector<std::string>{});
  const std::vector<uint8_t> swapped = image_with(Boot_image::Kind_roottask, Boot_image::Kind_kernel);
  // The same image passes the checks that do not look into the binaries, which shows that only
  // check_image_binaries() can find the mistake.
  EXPECT_EQ(verify_all(swapped, false), std::vector<std::string>{});
  std::vector<std::string> const faults = check_image_binaries(swapped);
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults[0].rfind("kernel 'roottask.elf': kernel info page: ", 0), 0u) << faults[0];
}

// Random damage to the metadata: whenever the loader stops, loader_refusals says so, and it
// never refuses an image the loader takes and the layout checks call sound.
TEST(BootimageVerify, EveryImageTheLoaderRefusesFails)
{
  const std::vector<uint8_t> good = build_image(pe_stub::make(), sample_spec());
  // A fixed seed makes each run try the same images, so a failing round number can be repeated.
  std::mt19937 rng(2718);
  // The image info block's fields and the metadata the sample keeps in [0x3000, 0x3400).
  std::vector<uint64_t> spots;
  for (uint64_t i = pe_stub::info_offset + 36; i < pe_stub::info_offset + 96; ++i)
    spots.push_back(i);
  for (uint64_t i = 0x3000; i < 0x3400; ++i)
    spots.push_back(i);
  unsigned refused = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<uint8_t> f = good;
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k)
      f[spots[rng() % spots.size()]] = uint8_t(rng() % 4 ? rng() : rng() % 16);
    std::string const stop = loader_stops(f);
    std::vector<std::string> const refusals = loader_refusals(f);
    if (!stop.empty()) {
      ASSERT_NE(refusals, std::vector<std::string>{}) << "round " << round << ": the loader stops with\n" << stop;
      ++refused;
    } else if (!refusals.empty()) {
      // Stricter than the loader only where the image is faulty anyway (a loader_end the
      // loader itself does not read, say).
      ASSERT_NE(verify_image(f), std::vector<std::string>{})
        << "round " << round << ": the loader takes an image verify calls sound but for\n"
        << ::testing::PrintToString(refusals);
    }
  }
  // Guards the test itself: if the damage hardly ever made the loader stop, the comparison above
  // would prove little.
  EXPECT_GT(refused, 100u);
}

// Truncated and scrambled images: never a read outside the buffer (the sanitizer build checks
// that), and a truncated image is never reported sound.
TEST(BootimageVerify, DamagedImagesAreReadSafely)
{
  const std::vector<uint8_t> good = build_image(pe_stub::make(), sample_spec());
  for (size_t len = 0; len < good.size(); len += len < 0x3400 ? 1 : 61) {
    std::vector<uint8_t> f(good.begin(), good.begin() + len);
    ASSERT_FALSE(verify_image(f).empty()) << "truncated to " << len;
  }
  std::mt19937 rng(12345);
  const uint64_t meta_end = 0x4000;  // the metadata of the sample lies in [0x3000, 0x4000)
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> f = good;
    for (int k = 0; k < 4; ++k)
      f[0x3000 + rng() % (meta_end - 0x3000)] = uint8_t(rng());
    Image_view v;
    std::vector<std::string> faults;
    read_image(f, v, faults);
    verify_image(f);
  }
}

// ---- The command line, run as scripts run it.

namespace {
struct Cli_result { int status; std::string out, err; };

Cli_result run(const std::string &args, const std::string &env = "SOURCE_DATE_EPOCH=0 BOOTIMAGE_HOST=h BOOTIMAGE_USER=u BOOTIMAGE_NAME=n")
{
  Temp_dir d;
  std::string cmd = "env " + env + " " BUILD_DIR "/bootimage " + args + " >" + (d.path / "out").string() + " 2>" +
                    (d.path / "err").string();
  int st = system(cmd.c_str());
  auto slurp = [](const fs::path &p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(d.path / "out"), slurp(d.path / "err")};
}
} // namespace

TEST(BootimageCli, BuildInspectExtractRoundTrip)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  fs::create_directory(d.path / "bin");
  // Contents that would show a lost or shifted byte: a binary pattern, a one-byte file, a file
  // of exactly one page.
  std::vector<uint8_t> kernel(9000);
  for (size_t i = 0; i < kernel.size(); ++i)
    kernel[i] = uint8_t(i * 31 + i / 256);
  struct File { const char *path; std::vector<uint8_t> data; };
  const File files[] = {{"bin/kernel.elf", kernel}, {"tessel", {0x7f}}, {"bin/root", std::vector<uint8_t>(4096, 0)}};
  for (const File &f : files)
    d.write(f.path, f.data);
  std::string manifest = d.write("sys.manifest", "cmdline bootstrap -wait\n"
                                                 "creator\n"
                                                 "kernel bin/kernel.elf -serial_esc\n"
                                                 "  attr nodes 0-1\n"
                                                 "tessel tessel\n"
                                                 "roottask bin/root a b\n");
  std::string image = (d.path / "out.efi").string();
  // The binaries are byte patterns, not ELF files: the kernel checks are left out.
  Cli_result b = run("build " + manifest + " -o " + image + " --stub " + stub + " --no-check");
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "");
  EXPECT_EQ(b.out, image + ": 3 modules, " + std::to_string(fs::file_size(image)) + " bytes\n");

  // The output's own name is an input (the emulator command line names it), so the second
  // build goes to another folder.
  fs::create_directory(d.path / "again");
  std::string image2 = (d.path / "again" / "out.efi").string();
  Cli_result again = run("build " + manifest + " -o " + image2 + " --stub " + stub + " --no-check");
  ASSERT_EQ(again.status, 0);
  EXPECT_EQ(read_file(image), read_file(image2));

  Cli_result v = run("verify --no-check " + image);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, image + ": ok\n");

  Cli_result i = run("inspect --json " + image);
  ASSERT_EQ(i.status, 0) << i.err;
  nlohmann::json j = nlohmann::json::parse(i.out);
  EXPECT_EQ(j["loader_cmdline"], "bootstrap -wait");
  EXPECT_EQ(j["attributes"]["wzi:creation-date"], "1970-01-01 00:00:00 UTC +0000");
  EXPECT_EQ(j["attributes"]["wzi:creation-host"], "h");
  EXPECT_EQ(j["attributes"]["wzi:modification-name"], "n");
  ASSERT_EQ(j["records"].size(), 3u);
  const char *kinds[] = {"kernel", "tessel", "roottask"};
  const char *cmdlines[] = {"kernel.elf -serial_esc", "tessel", "root a b"};
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(j["records"][k]["index"], k);
    EXPECT_EQ(j["records"][k]["kind"], k + 1);
    EXPECT_EQ(j["records"][k]["kind_name"], kinds[k]);
    EXPECT_EQ(j["records"][k]["cmdline"], cmdlines[k]);
    EXPECT_EQ(j["records"][k]["size"], files[k].data.size());
    EXPECT_EQ(j["records"][k]["md5"], md5_hex(files[k].data.data(), files[k].data.size()));
    EXPECT_EQ(j["records"][k]["offset"].get<uint64_t>() % 4096, 0u);
  }
  EXPECT_EQ(j["records"][0]["attributes"]["nodes"], "0-1");

  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  ASSERT_EQ(x.status, 0) << x.err;
  for (unsigned k = 0; k < 3; ++k) {
    std::string name = j["records"][k]["name"];
    EXPECT_EQ(read_file((d.path / "x" / name).string()), files[k].data) << name;
  }

  Cli_result t = run("inspect " + image);
  ASSERT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("loader command line:  bootstrap -wait\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("      cmdline: root a b\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("      attr:    nodes 0-1\n"), std::string::npos) << t.out;
}

// Two modules of 2.5 GiB each (sparse files: nothing stored) make an image past the PE
// headers' 32-bit sizes.  The build refuses it from the files' sizes alone: neither file is
// read (the folder's watch sees no read of them), and nothing is written.
TEST(BootimageCli, AnImageTooLargeForThePeHeadersIsRefusedBeforeAnyModuleIsRead)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  for (const char *name : {"a", "b"}) {
    int fd = open((d.path / name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(5) << 29), 0);
    close(fd);
  }
  std::string m = d.write("m", "kernel a\nmodule b\n");
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, d.path.c_str(), IN_ACCESS), 0);

  Cli_result r = run("build " + m + " -o " + (d.path / "out.efi").string() + " --stub " + stub + " --no-check");
  EXPECT_EQ(r.status, 1);
  std::smatch size;
  ASSERT_TRUE(std::regex_match(r.err, size, std::regex("image of ([0-9]+) bytes does not fit the PE headers' "
                                                       "32-bit sizes\n")))
    << r.err;
  EXPECT_GT(std::stoull(size[1]), 5ull << 30);

  std::set<std::string> read;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
    for (char *p = events; p < events + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
      read.insert(reinterpret_cast<inotify_event *>(p)->name);
  close(watch);
  EXPECT_EQ(read.count("m"), 1u);   // the watch sees reads: the manifest's
  EXPECT_EQ(read.count("a") + read.count("b"), 0u);
  EXPECT_EQ(names_in(d.path), (std::set<std::string>{"a", "b", "m", "stub.efi"}));
}

// A module may have the longest name a file can have (255 bytes): the image builds and extract
// writes the module under that name, with no temporary name longer than it.
TEST(BootimageCli, AModuleNamedWithTheLongestFileNameIsExtracted)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  std::string const name(255, 'n');
  std::vector<uint8_t> const contents = {1, 2, 3};
  d.write(name, contents);
  std::string m = d.write("m", "module " + name + "\n");
  std::string image = (d.path / "out.efi").string();
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub).status, 0);
  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(names_in(d.path / "x"), std::set<std::string>{name});
  EXPECT_EQ(read_file((d.path / "x" / name).string()), contents);
}

// A build killed while it writes the image (here by the file size limit, which ends it with
// SIGXFSZ half way) leaves nothing behind: no output and no temporary file.
TEST(BootimageCli, ABuildKilledWhileItWritesLeavesNothing)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  d.write("big", std::vector<uint8_t>(256 << 10, 0x5a));
  std::string m = d.write("m", "module big\n");
  std::set<std::string> const before = names_in(d.path);
  std::string const cmd = "ulimit -f 128; exec " BUILD_DIR "/bootimage build " + m + " -o " +
                          (d.path / "out.efi").string() + " --stub " + stub + " 2>/dev/null";
  int st = system(("sh -c '" + cmd + "'").c_str());
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGXFSZ);   // the shell's status of a child ended by a signal
  EXPECT_EQ(names_in(d.path), before);
}

TEST(BootimageCli, FailuresLeaveNoOutputAndExitNonZero)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  d.write("k", "k");
  std::string image = (d.path / "out.efi").string();
  struct Case { std::string manifest; std::string stub; int status; std::string err; };
  std::string m = (d.path / "m").string();
  const Case cases[] = {
    {"kernel k\nfrobnicate x\n", stub, 1,
     m + ":2: unknown keyword 'frobnicate' (expected cmdline, creator, platform, qemu, kernel, tessel, roottask, module or attr)\n"},
    {"kernel k\nmodule absent\n", stub, 1,
     m + ":2: cannot read module: " + (d.path / "absent").string() + ": No such file or directory\n"},
    {"kernel k\n", (d.path / "k").string(), 1,
     (d.path / "k").string() + ": not a flat PE32+ AArch64 image: no \"MZ\" signature\n"},
    {"kernel k\n", stub, 1,
     m + ": kernel 'k': file format: expected an ELF file (its first bytes 7f 45 4c 46), found 1 bytes "
         "(the boot stops with \"Could not gather load section infos (no ELF executable)\") "
         "(see docs/kernel-contract.md#elf-files)\n" +
     m + ": 1 fault in the kernel or programs; nothing written ('--no-check' builds without these checks)\n"},
  };
  for (const Case &c : cases) {
    d.write("m", c.manifest);
    Cli_result r = run("build " + m + " -o " + image + " --stub " + c.stub);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(d.path))
      left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"k", "m", "stub.efi"}));  // no output, no temporary file
  }

  // Without a kernel: built, with a warning.
  d.write("m", "module k\n");
  Cli_result w = run("build " + m + " -o " + image + " --stub " + stub);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.err, m + ": warning: no kernel module; the loader will stop with \"No kernel module available\"\n");

  // verify names the kernel's faults too, unless told not to check the binaries.
  d.write("m", "kernel k\n");
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub + " --no-check").status, 0);
  Cli_result vk = run("verify " + image);
  EXPECT_EQ(vk.status, 1);
  EXPECT_EQ(vk.out, image + ": kernel 'k': file format: expected an ELF file (its first bytes 7f 45 4c 46), found 1 "
                    "bytes (the boot stops with \"Could not gather load section infos (no ELF executable)\") "
                    "(see docs/kernel-contract.md#elf-files)\n" + image + ": 1 fault\n");
  EXPECT_EQ(run("verify --no-check " + image).out, image + ": ok\n");
  // A second root task: no fault, but the loader leaves it out and says so; verify says it too.
  d.write("m", "kernel k\nroottask k\nroottask k\n");
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub + " --no-check").status, 0);
  Cli_result vw = run("verify --no-check " + image);
  EXPECT_EQ(vw.status, 0);
  EXPECT_EQ(vw.out, image + ": the loader warns: Module 2 'k' is a second roottask for node 0 and is not loaded: "
                    "node 0's is module 1 'k'\n" + image + ": ok, but the loader does not boot it as built (1 warning)\n");
  nlohmann::json const vwj = nlohmann::json::parse(run("verify --no-check --json " + image).out);
  EXPECT_EQ(vwj["as_built"], false);
  EXPECT_EQ(vwj["warnings"].size(), 1u);
  d.write("m", "module k\n");
  ASSERT_EQ(run("build " + m + " -o " + image + " --stub " + stub).status, 0);

  // verify names the file and each fault, the loader's refusal of an image without a kernel
  // among them, and exits 1.
  std::vector<uint8_t> bad = read_file(image);
  bad[bad.size() - 4096] ^= 0xff;  // the module's first byte
  std::string bad_path = d.write("bad.efi", bad);
  Cli_result v = run("verify " + bad_path);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out.rfind(bad_path + ": record 0 (k): digest mismatch: ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("\n" + bad_path + ": the loader stops: \"No kernel module available\": no record of kind 1 "
                       "(kernel) for node 0\n" + bad_path + ": 2 faults\n"),
            std::string::npos)
    << v.out;
  Cli_result vj = run("verify --json " + bad_path);
  EXPECT_EQ(vj.status, 1);
  EXPECT_EQ(nlohmann::json::parse(vj.out)["ok"], false);

  Cli_result stubonly = run("inspect " + stub);
  EXPECT_EQ(stubonly.status, 1);
  EXPECT_NE(stubonly.err.find("no filled-in image info block"), std::string::npos) << stubonly.err;
}

// Names and command lines from an image reach the terminal escaped (control bytes, bytes of
// 0x80 and above, the backslash), so the output is plain text and valid UTF-8; extract writes
// the files under their real names and replaces no link planted at one of them.
TEST(BootimageCli, UntrustedTextsAreEscaped)
{
  Temp_dir d;
  Image_spec plan;
  plan.loader_cmdline = "bootstrap \x07-wait";
  plan.modules.push_back({Boot_image::Kind_kernel, "k\x1b[2J", "k\x1b[2J a\\b", bytes("K"), {}});
  plan.modules.push_back({Boot_image::Kind_other, "caf\xc3\xa9\xff", "caf\xc3\xa9\xff", bytes("M"), {}});
  const std::string image = d.write("img.efi", build_image(pe_stub::make(), plan));
  auto plain = [](const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); });
  };

  Cli_result i = run("inspect " + image);
  ASSERT_EQ(i.status, 0) << i.err;
  EXPECT_TRUE(plain(i.out)) << i.out;
  EXPECT_NE(i.out.find("loader command line:  bootstrap \\x07-wait\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find(" k\\x1b[2J\n      cmdline: k\\x1b[2J a\\\\b\n"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find(" caf\\xc3\\xa9\\xff\n"), std::string::npos) << i.out;

  const std::string dir = (d.path / "x").string();
  Cli_result x = run("extract " + image + " " + dir);
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, dir + "/k\\x1b[2J\n" + dir + "/caf\\xc3\\xa9\\xff\n");
  EXPECT_EQ(read_file(dir + "/k\x1b[2J"), bytes("K"));
  EXPECT_EQ(read_file(dir + "/caf\xc3\xa9\xff"), bytes("M"));

  const std::string target = d.write("target", "precious");
  fs::remove(dir + "/k\x1b[2J");
  fs::create_symlink(target, dir + "/k\x1b[2J");
  Cli_result l = run("extract " + image + " " + dir);
  EXPECT_EQ(l.status, 1);
  EXPECT_EQ(l.err, dir + "/k\\x1b[2J: is a symbolic link; only a regular file is replaced\n");
  EXPECT_EQ(read_file(target), bytes("precious"));
}

// Names onto FAT (the SD card's file system; --fat asks for its rules where the folder is not
// on it): a name FAT cannot hold and two names that differ only in case are refused before
// anything is written, even behind modules with good names.  On the folder's own file system
// (case-sensitive) both case variants are written.
TEST(BootimageCli, ExtractChecksEveryNameAgainstTheFileSystemBeforeWriting)
{
  struct Case { std::vector<std::string> names; const char *fault; };
  const Case cases[] = {
    {{"a.txt", "b.txt", "c.txt", "a:b.txt"}, "record 3: 'a:b.txt' holds ':', which FAT does not allow in names (--fat)\n"},
    {{"Hello.txt", "hello.txt"}, "records 0 and 1: 'Hello.txt' and 'hello.txt' differ only in case, one file on FAT (--fat)\n"},
    {{"a", "x\x01y"}, "record 1: 'x\\x01y' holds the control byte \\x01, which FAT does not allow in names (--fat)\n"},
    {{"trailing."}, "record 0: 'trailing.' ends in a dot or a blank, which FAT drops from names (--fat)\n"},
  };
  for (const Case &c : cases) {
    Temp_dir d;
    Image_spec plan;
    for (const std::string &n : c.names)
      plan.modules.push_back({Boot_image::Kind_other, n, n, bytes("M"), {}});
    const std::string image = d.write("img.efi", build_image(pe_stub::make(), plan));
    const std::string dir = (d.path / "x").string();
    Cli_result x = run("extract --fat " + image + " " + dir);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err, image + ": " + c.fault);
    EXPECT_FALSE(fs::exists(dir)) << c.names.back();
  }
  Temp_dir d;
  Image_spec plan;
  for (const char *n : {"Hello.txt", "hello.txt", "a:b.txt"})
    plan.modules.push_back({Boot_image::Kind_other, n, n, bytes(n), {}});
  const std::string image = d.write("img.efi", build_image(pe_stub::make(), plan));
  Cli_result x = run("extract " + image + " " + (d.path / "x").string());
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(names_in(d.path / "x"), (std::set<std::string>{"Hello.txt", "hello.txt", "a:b.txt"}));
}

// The build warns about module names that cannot be files on the SD card's FAT, or are one
// file there, and builds the image anyway.
TEST(BootimageCli, BuildWarnsAboutNamesFatCannotKeepApart)
{
  Temp_dir d;
  std::string stub = d.write("stub.efi", pe_stub::make());
  for (const char *n : {"Hello.txt", "hello.txt", "a?b", "ok-name"})
    d.write(n, "M");
  std::string m = d.write("m", "module Hello.txt\nmodule a?b\nmodule hello.txt\nmodule ok-name\n");
  Cli_result r = run("build " + m + " -o " + (d.path / "out.efi").string() + " --stub " + stub + " --no-check");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(m + ":2: warning: the module name 'a?b' holds '?', which FAT does not allow in names\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find(m + ":3: warning: the module names 'Hello.txt' and 'hello.txt' differ only in case, "
                       "one file on FAT\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ok-name"), std::string::npos) << r.err;
}

// Each character FAT's long names refuse, control bytes, and the endings FAT drops; blanks,
// dots inside and bytes above 0x7f are fine.  Under Linux's own rules only '/' and the empty
// and dot names are refused.
TEST(FileNames, FatAndPosixRules)
{
  for (char c : std::string("\"*:<>?\\|\x1f\x01"))
    EXPECT_NE(file_name_fault(std::string("a") + c + "b", Name_rules::Fat), "") << int(c);
  for (const char *bad : {"a.", "a ", ".", "..", "", "a/b"})
    EXPECT_NE(file_name_fault(bad, Name_rules::Fat), "") << bad;
  EXPECT_NE(file_name_fault(std::string(256, 'n'), Name_rules::Fat), "");
  for (const char *good : {"a b.c.d", "caf\xc3\xa9", "x-y_z+1", "[]{}", ".hidden"})
    EXPECT_EQ(file_name_fault(good, Name_rules::Fat), "") << good;
  EXPECT_EQ(file_name_fault(std::string(255, 'n'), Name_rules::Fat), "");
  for (const char *good : {"a:b", "a\\b", "a.", "x\x01"})
    EXPECT_EQ(file_name_fault(good, Name_rules::Posix), "") << good;
  for (const char *bad : {".", "..", "", "a/b"})
    EXPECT_NE(file_name_fault(bad, Name_rules::Posix), "") << bad;
  EXPECT_EQ(case_collisions({"A", "b", "a", "B", "c", "A"}),
            (std::vector<std::pair<size_t, size_t>>{{0, 2}, {1, 3}}));
  Temp_dir d;
  EXPECT_EQ(name_rules_at((d.path / "not" / "yet").string()), Name_rules::Posix);
}

TEST(BootimageCli, UsageAndHelp)
{
  struct Case { const char *args; int status; const char *out_prefix, *err_prefix; };
  const Case cases[] = {
    {"", 2, "", "bootimage: no command\n\nusage: bootimage COMMAND"},
    {"--help", 0, "usage: bootimage COMMAND", ""},
    {"frob", 2, "", "bootimage: unknown command 'frob'\n"},
    {"build --help", 0, "usage: bootimage build MANIFEST -o IMAGE [--stub PATH] [--no-check]\n", ""},
    {"help build", 0, "usage: bootimage build MANIFEST", ""},
    {"inspect --help", 0, "usage: bootimage inspect IMAGE [--json]\n", ""},
    {"verify -h", 0, "usage: bootimage verify IMAGE [--json] [--no-check] [--cert CERT]\n", ""},
    {"verify a --cert", 2, "", "bootimage: --cert needs a value\n"},
    {"sign --help", 0, "usage: bootimage sign IMAGE -o SIGNED --key KEY --cert CERT [--pass SOURCE]\n", ""},
    {"sign a -o b --key k", 2, "", "bootimage: a key and a certificate are needed (--key, --cert)\n"},
    {"extract --help", 0, "usage: bootimage extract [--fat] IMAGE DIR\n", ""},
    {"build m", 2, "", "bootimage: no output file (-o IMAGE)\n"},
    {"build m -o", 2, "", "bootimage: -o needs a value\n"},
    {"inspect a b", 2, "", "bootimage: more than one image\n"},
    {"extract a", 2, "", "bootimage: expected IMAGE and DIR\n"},
  };
  for (const Case &c : cases) {
    Cli_result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << c.args << ": " << r.out;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.args << ": " << r.err;
  }
  EXPECT_NE(run("build --help").out.find("SOURCE_DATE_EPOCH"), std::string::npos);
}
