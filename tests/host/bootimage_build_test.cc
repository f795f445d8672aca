// The image builder's output: the bytes it writes, read back at the layout's own offsets (not
// through the reader), and what it refuses to build.
#include "bootimage_test_support.h"

// The appended area, the image info block and the PE headers, checked at literal offsets.
TEST(BootimageBuild, WritesTheLayoutTheLoaderReads)
{
  std::vector<uint8_t> stub = pe_stub::make();
  Image_spec plan = sample_spec();
  std::vector<uint8_t> img = build_image(stub, plan);

  ASSERT_EQ(img.size() % 4096, 0u);
  const uint64_t appended = 0x3000;  // the stub ends on a page boundary
  const uint64_t info = pe_stub::info_offset;
  // Fields are read at literal offsets so that a layout mistake shared by builder and reader still
  // shows. They run without gaps from 36 to the 8-byte one at 88, which ends the block at 96. The
  // field at 80, the module header's offset, is checked further down, once the end of the
  // attributes is known.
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
      // Offsets below 0x1000 are left out because the PE sizes there do change. The assert stops
      // at the first differing byte instead of reporting thousands.
      ASSERT_EQ(img[i], stub[i]) << "at " << i;
    }

  // Image-wide attributes: "ATTR", then 1-byte-length entries in ascending key order.
  ASSERT_EQ(memcmp(&img[appended], "ATTR", 4), 0);
  uint64_t p = appended + 4;
  std::vector<std::string> keys;
  const std::map<std::string, std::string> fixed = {
    {"wzi:PT", "rpi"}, {"wzi:rambase", "0x0"}, {"wzi:uefi", "y"}, {"wzi:loadaddr", ""}};
  // Bit 7 marks an entry, and the zero byte behind the last one ends the walk. An entry takes 3
  // bytes plus key and value, so "nodes" with "0-1" would move p by 3 + 5 + 3 = 11.
  while (img[p] & 0x80) {
    // Only 0x80 means that both lengths are single bytes. With any other width code the reads at p
    // + 1 and p + 2 would be wrong.
    EXPECT_EQ(img[p], 0x80);
    std::string key(reinterpret_cast<const char *>(&img[p + 3]), img[p + 1]);
    std::string value(reinterpret_cast<const char *>(&img[p + 3 + img[p + 1]]), img[p + 2]);
    // Only keys with a fixed value are compared by value. The others are checked for presence and
    // order through the key list below.
    if (fixed.count(key)) {
      EXPECT_EQ(value, fixed.at(key)) << key;
    }
    keys.push_back(key);
    p += 3 + img[p + 1] + img[p + 2];
  }
  EXPECT_EQ(img[p], 0);
  // The order is by byte value, so the capitals in "wzi:PT" and "wzi:QEMUcmd" sort before
  // "wzi:creation-date". Comparing the whole list also catches a missing, extra or repeated key.
  EXPECT_EQ(keys, (std::vector<std::string>{"wzi:PT", "wzi:QEMUcmd", "wzi:creation-date", "wzi:creation-host",
                                            "wzi:creation-name", "wzi:creation-user", "wzi:info-url", "wzi:loadaddr",
                                            "wzi:loader-sha256", "wzi:modification-date", "wzi:modification-host",
                                            "wzi:modification-name", "wzi:modification-user", "wzi:rambase",
                                            "wzi:uefi"}));

  // Module header right behind the block padded to 8.
  uint64_t h = le(img, info + 80, 8);
  // p stands on the terminating zero, so p + 1 is the first free byte. If that were 0x3106, the
  // header would start at 0x3108.
  EXPECT_EQ(h, (p + 1 + 7) / 8 * 8);
  EXPECT_EQ(memcmp(&img[h], "<< Vexo-bootstrap-modinfo-hdr >>", 32), 0);
  EXPECT_EQ(le(img, h + 32, 4), 3u);
  EXPECT_EQ(le(img, h + 36, 4), 0u);
  // Offsets stored in the header count from the header itself, not from the start of the file.
  EXPECT_EQ(cstr(img, h + le(img, h + 40, 8)), "bootstrap -modaddr 0x01100000");
  uint64_t records = h + le(img, h + 48, 8);
  // 32 bytes of magic, two 4-byte fields and two 8-byte offsets make 56, so the records follow the
  // header directly.
  EXPECT_EQ(records, h + 56);

  uint64_t prev_end = 0;
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Module_spec &m = plan.modules[i];
    uint64_t r = records + 96 * i;
    EXPECT_EQ(memcmp(&img[r], "<< Vexo-bootstrap-modinfo-mod >>", 32), 0);
    EXPECT_EQ(le(img, r + 32, 8), m.kind);
    // Offsets in a record count from that record, so each use adds r, not records or h.
    uint64_t start = r + le(img, r + 40, 8);
    EXPECT_EQ(start % 4096, 0u);
    // Contents must follow record order without overlapping. Since prev_end starts at 0, this says
    // nothing about the first module.
    EXPECT_GE(start, prev_end);
    // The stored size and the size in RAM are equal because these modules are not compressed.
    EXPECT_EQ(le(img, r + 48, 4), m.contents.size());
    EXPECT_EQ(le(img, r + 52, 4), m.contents.size());
    EXPECT_TRUE(std::equal(m.contents.begin(), m.contents.end(), img.begin() + start));
    prev_end = start + m.contents.size();
    // The rest of the module's last page must be zero. Contents ending at 0x5003 are checked up to
    // 0x6000; contents ending exactly on a page give an empty range, which passes.
    EXPECT_TRUE(std::all_of(img.begin() + prev_end, img.begin() + (prev_end + 4095) / 4096 * 4096,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(cstr(img, r + le(img, r + 56, 8)), m.name);
    EXPECT_EQ(cstr(img, r + le(img, r + 64, 8)), m.cmdline);
    // A module stored uncompressed has this same fixed text as its stored digest, whatever its
    // contents. The digest that follows is the one that depends on them.
    EXPECT_EQ(cstr(img, r + le(img, r + 72, 8)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(cstr(img, r + le(img, r + 80, 8)), md5_hex(m.contents.data(), m.contents.size()));
    uint64_t attrs = le(img, r + 88, 8);
    // Zero stands for "no attributes" and must not be added to r as an offset.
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
  // Both sizes grow by the same amount, so the appended area is part of the section in the file
  // and in memory, and file offsets stay equal to addresses.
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
  // The vector's own address serves as the load address, so the loader's code runs on the image in
  // place. The vector must not be resized while the store is in use.
  const uint64_t base = uint64_t(img.data());
  init_modules_infos(&img[pe_stub::info_offset], base, base + img.size());
  Boot_modules_image_mode &store = scope.platform;

  EXPECT_STREQ(loader_cmdline(), "bootstrap -modaddr 0x01100000");
  Image_spec plan = sample_spec();
  ASSERT_EQ(store.num_modules(), plan.modules.size());
  for (unsigned i = 0; i < plan.modules.size(); ++i) {
    ::Module m = store.module(i);
    const std::vector<uint8_t> &c = plan.modules[i].contents;
    // This has to be an assert: with a shorter module the memcmp below would read past its end.
    ASSERT_EQ(m.end - m.start, c.size()) << i;
    EXPECT_EQ(memcmp(reinterpret_cast<const void *>(m.start), c.data(), c.size()), 0) << i;
    EXPECT_STREQ(m.name, plan.modules[i].name.c_str());
    EXPECT_EQ(m.attrs != nullptr, !plan.modules[i].attrs.empty()) << i;
  }
  const uint8_t *value;
  uint64_t len;
  // The key's length is passed explicitly, and the value comes back as pointer and length. In the
  // block a value is followed by the next entry or the closing zero, so the length decides where
  // it ends.
  ASSERT_TRUE(find_attr(store.module(0).attrs, "reloc", 5, &value, &len));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(value), len), "1");
  // The kernel's "nodes 0-1" keeps it from node 2.
  EXPECT_EQ(store.find_module(Boot_image::Kind_kernel, 1), 0);
  // -1 means that no module of that kind serves the node; otherwise the result is the module's
  // index.
  EXPECT_EQ(store.find_module(Boot_image::Kind_kernel, 2), -1);
  EXPECT_EQ(store.find_module(Boot_image::Kind_roottask, 7), 1);
}

// The stub is cut to end at 0x2ff0, and the appended area must still start at the next page,
// 0x3000.
TEST(BootimageBuild, StubNotEndingOnAPageIsPaddedBeforeTheAppendedArea)
{
  std::vector<uint8_t> stub = pe_stub::make();
  stub.resize(stub.size() - 0x10);  // .data now ends 16 bytes before a page boundary
  // Both section sizes must shrink with the file; otherwise .data would not end at the end of the
  // file and the build would be refused.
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
  // This is where image_size would go. The pattern has eight different bytes, so even a partial
  // write would show.
  put_le(stub, 0x10, 8, 0x1122334455667788);
  stub[0x38] = 0;  // no magic
  std::vector<uint8_t> img = build_image(stub, sample_spec());
  EXPECT_EQ(le(img, 0x10, 8), 0x1122334455667788u);
  EXPECT_EQ(verify_image(img), std::vector<std::string>{});
}

// Each side is built from fresh inputs, so equality means nothing varying between runs gets into
// the bytes. The second half shows the comparison can fail: another identity must change the
// image.
TEST(BootimageBuild, SameInputsGiveTheSameBytes)
{
  EXPECT_EQ(build_image(pe_stub::make(), sample_spec()), build_image(pe_stub::make(), sample_spec()));
  Image_spec other = sample_spec();
  other.image_attrs = standard_attributes(Identity{"2024-01-01 00:00:00 UTC +0000"});
  EXPECT_NE(build_image(pe_stub::make(), sample_spec()), build_image(pe_stub::make(), other));
}

// Length widths: 1 byte up to 255, then 2 bytes; the reader follows the width codes.
TEST(BootimageBuild, AttributeLengthWidths)
{
  struct Case { size_t key_len, value_len; uint8_t header; };
  // The low two bits of the header byte give the key's width and the next two the value's. A
  // 256-byte value gives 0x80 + (1 << 2) = 0x84 and a 256-byte key 0x81. 70000 exceeds 65535, so
  // that key needs code 2, giving 0x82.
  const Case cases[] = {{5, 0, 0x80}, {5, 255, 0x80}, {5, 256, 0x84}, {256, 1, 0x81}, {70000, 3, 0x82}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value_len);
    Attribute a{std::string(c.key_len, 'k'), std::string(c.value_len, 'v')};
    std::vector<uint8_t> block = encode_attributes({a});
    EXPECT_EQ(block[4], c.header);
    Image_spec plan = sample_spec();
    // The short entry behind the wide one is found only if the reader steps over the wide lengths
    // correctly.
    plan.modules[1].attrs = {a, {"nodes", ""}};
    // "zz-wide" sorts behind the "wzi:" keys, which is why the last check can take it from the
    // back of the list.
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

// Each case damages one thing in an otherwise good stub or spec and expects the exact message, so
// a refusal for a different reason fails too.
TEST(BootimageBuild, RefusesBadStubsAndSpecs)
{
  using Mutate = void (*)(std::vector<uint8_t> &, Image_spec &);
  struct Case { const char *what; Mutate mutate; const char *message; };
  // Offsets in the messages follow from the stub's layout: a second magic at 0x2000 + 0x900 is
  // reported at 0x2900. 257 modules break both module limits, and the expected text fixes that the
  // sorter's limit is the one reported.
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
    // Stub and spec are made anew for each case, so no change carries over into the next.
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
  // The largest count that builds: 127 modules plus the entry kept for the device tree fill the
  // 128 entries.
  Image_spec most = sample_spec();
  most.modules.resize(127, most.modules[2]);
  EXPECT_EQ(verify_image(build_image(pe_stub::make(), most)), std::vector<std::string>{});
}
