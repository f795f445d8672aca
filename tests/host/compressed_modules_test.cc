// Compressed modules: damaged LZ4 frames refused alike by the loader's module store and by
// "bootimage verify", and the order in which the store decodes modules into their packed
// places while compressed bytes still lie under targets.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "boot_image_builder.h"
#include "boot_modules.h"
#include "bootimage.h"
#include "fresh_region_lists.h"
#include "mapped_ram.h"
#include "mmu.h"
#include "pe_stub.h"
#include "region.h"
#include "test_platform.h"

namespace {

using Boot_image::Mod_info;

// Text of many short lines: what LZ4 shrinks well, and where a lost or shifted byte shows.
std::vector<uint8_t> text(size_t size, unsigned seed)
{
  std::string s;
  for (unsigned line = 0; s.size() < size; ++line)
    s += "module " + std::to_string(seed) + " line " + std::to_string(line) + " of the test contents\n";
  return std::vector<uint8_t>(s.begin(), s.begin() + long(size));
}

std::string hex(uint64_t v)
{
  char b[32];
  snprintf(b, sizeof b, "%lx", (unsigned long)v);
  return b;
}

void put_le(std::vector<uint8_t> &b, size_t at, unsigned width, uint64_t v)
{
  for (unsigned i = 0; i < width; ++i, v >>= 8)
    b[at + i] = uint8_t(v);
}
uint32_t get_le32(std::vector<uint8_t> const &b, size_t at)
{
  return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}

// The frame layout the builder writes, by the LZ4 frame format: magic (4), FLG, BD, content
// size (8), header checksum (1); then the first block's size word.
constexpr size_t frame_flg = 4, frame_bd = 5, frame_content_size = 6, first_block = 15;

// Sets the frame and the loader's view of copy phases for one test.
struct Decoding_on
{
  bool saved = simd_block_copies;
  explicit Decoding_on(bool on = true) { simd_block_copies = on; }
  ~Decoding_on() { simd_block_copies = saved; }
};

constexpr uint32_t contents_size = 20000;

// One damaged frame: what is done to the builder's frame of contents_size bytes (the frame may
// grow or shrink: its length is the record's stored size) and to the record's RAM size, and
// what the loader says of it.
struct Damage
{
  const char *what;
  std::function<void(std::vector<uint8_t> &frame, uint32_t &ram_size)> damage;
  std::function<std::string(std::vector<uint8_t> const &good)> reason;
};

const Damage damages[] = {
  {"magic", [](auto &f, auto &) { f[0] ^= 0xff; },
   [](auto &g) { return "its stored size " + std::to_string(g.size()) +
                        " and RAM size 20000 differ, but the stored bytes are no LZ4 frame"; }},
  {"version 2", [](auto &f, auto &) { f[frame_flg] = uint8_t((f[frame_flg] & 0x3f) | 0x80); },
   [](auto &) { return std::string("LZ4 frame of version 2 (this loader decodes version 1)"); }},
  {"dictionary", [](auto &f, auto &) { f[frame_flg] |= 1; },
   [](auto &) { return std::string("the LZ4 frame needs a dictionary"); }},
  {"reserved bit", [](auto &f, auto &) { f[frame_bd] |= 0x80; },
   [](auto &) { return std::string("the LZ4 frame header has reserved bits set (FLG 68, BD c0)"); }},
  {"block size code 3", [](auto &f, auto &) { f[frame_bd] = 0x30; },
   [](auto &) { return std::string("the LZ4 frame's block size code 3 is not 4 to 7"); }},
  {"RAM size one more than the frame holds", [](auto &, auto &ram) { ram += 1; },
   [](auto &) { return std::string("the LZ4 frame holds 20000 bytes, the record's RAM size is 20001"); }},
  {"RAM size 0", [](auto &, auto &ram) { ram = 0; },
   [](auto &) { return std::string("its RAM size is 0"); }},
  {"frame and record claim a page more", [](auto &f, auto &ram) { ram += 4096; put_le(f, frame_content_size, 8, ram); },
   [](auto &) { return std::string("the LZ4 frame decodes to 20000 bytes, the record's RAM size is 24096"); }},
  {"block data overwritten",
   [](auto &f, auto &) { memset(&f[first_block + 4], 0xff, get_le32(f, first_block) & 0x7fffffff); },
   [](auto &) { return std::string("LZ4 block 0 at stored byte 15 does not decode (damaged, or more than the RAM size 20000)"); }},
  {"block runs past the stored bytes", [](auto &f, auto &) { put_le(f, first_block, 4, get_le32(f, first_block) + 100); },
   [](auto &g) { return "LZ4 block 0 at stored byte 15: its size " + std::to_string(get_le32(g, first_block) + 100) +
                        " runs past the stored bytes"; }},
  {"block larger than the frame's 64 KiB blocks",
   [](auto &f, auto &) { f[frame_bd] = 0x40; put_le(f, first_block, 4, 70000); },
   [](auto &) { return std::string("LZ4 block 0 at stored byte 15: its size 70000 is larger than the frame's blocks"); }},
  {"stored block larger than the RAM size",
   [](auto &f, auto &ram) { ram = 100; put_le(f, frame_content_size, 8, 100); put_le(f, first_block, 4, 0x80000000u | 200); },
   [](auto &) { return std::string("the LZ4 frame decodes to more than the RAM size 100"); }},
  {"end mark cut off", [](auto &f, auto &) { f.resize(f.size() - 4); },
   [](auto &g) { return "the LZ4 frame ends at stored byte " + std::to_string(g.size() - 4) + " without its end mark"; }},
  {"bytes behind the frame", [](auto &f, auto &) { f.resize(f.size() + 8, 0); },
   [](auto &) { return std::string("8 stored bytes behind the end of the LZ4 frame"); }},
};

constexpr uint64_t ram_base = 0x3f0050000000ull;
constexpr uint64_t ram_size = 0x100000;

class Compressed_modules : public testing::Test
{
protected:
  Test_platform_scope scope;
  Boot_modules_image_mode &store = scope.platform;
  Mapped_ram ram{ram_base, ram_size};

  void SetUp() override { fresh_lists(); }
  void fresh_lists()
  {
    Fresh_region_lists::reset();
    ram_list.add(Region::start_size(ram_base, ram_size, ".ram", Region::Ram));
  }

  // A compressed module: the builder's frame of contents, its RAM size the contents' size.
  static Test_module packed(std::string const &name, std::vector<uint8_t> const &contents)
  {
    Test_module m;
    m.name = m.cmdline = name;
    m.contents = bootimage::compress_lz4(contents);
    return m;
  }
  static Test_module plain(std::string const &name, std::vector<uint8_t> const &contents)
  {
    Test_module m;
    m.name = m.cmdline = name;
    m.contents = contents;
    return m;
  }
};

TEST_F(Compressed_modules, Damaged_frames_stop_the_loader_and_verify_with_the_same_reason)
{
  std::vector<uint8_t> const contents = text(contents_size, 1);
  std::vector<uint8_t> const good = bootimage::compress_lz4(contents);
  ASSERT_EQ(0x68, good[frame_flg]);  // version 1, independent blocks, content size
  ASSERT_EQ(0x40, good[frame_bd]);   // 64 KiB blocks: liblz4 takes the smallest that holds the contents
  ASSERT_EQ(0u, get_le32(good, first_block) & 0x80000000u);  // the first block is compressed

  // The same module as a verify sees it: a built image whose second module is compressed.
  bootimage::Image_spec spec;
  spec.modules.push_back({Boot_image::Kind_kernel, "k", "k", text(100, 2), {}});
  spec.modules.push_back({Boot_image::Kind_other, "c", "c", contents, {}, true});
  std::vector<uint8_t> const image = bootimage::build_image(pe_stub::make(), spec);
  bootimage::Image_view view;
  std::vector<std::string> unread;
  ASSERT_TRUE(bootimage::read_image(image, view, unread));
  bootimage::Record_view const &rec = view.records[1];
  ASSERT_EQ(Boot_image::Stored_lz4, rec.storage);
  ASSERT_EQ(std::vector<uint8_t>(image.begin() + long(rec.start), image.begin() + long(rec.start + rec.size)), good);
  EXPECT_EQ(std::vector<std::string>{}, bootimage::verify_all(image, false));

  for (Damage const &d : damages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> frame = good;
    uint32_t ram_bytes = contents_size;
    d.damage(frame, ram_bytes);
    std::string const reason = "Module 1 'c': " + d.reason(good);

    // The loader, packing the modules from the image in its RAM.
    fresh_lists();
    memset(ram.ptr(), 0, ram_size);
    Test_module m = plain("c", frame);
    Test_image img({plain("k", text(100, 2)), m}, "b", ram.ptr());
    img.put_field(1, offsetof(Mod_info, size_uncompressed), 4, ram_bytes);
    img.init();
    store.reserve();
    Decoding_on on;
    std::string const out = run_to_exit([&] { store.move_modules(ram_base + 0x10000); });
    EXPECT_NE(std::string::npos, out.find(reason + "\n")) << out;

    // verify, on the built image damaged alike.
    std::vector<uint8_t> f = image;
    ASSERT_LE(frame.size(), Test_image::round_page(rec.size));
    std::fill(f.begin() + long(rec.start), f.begin() + long(rec.start + rec.size), 0);
    std::copy(frame.begin(), frame.end(), f.begin() + long(rec.start));
    put_le(f, rec.offset + offsetof(Mod_info, size), 4, frame.size());
    put_le(f, rec.offset + offsetof(Mod_info, size_uncompressed), 4, ram_bytes);
    std::vector<std::string> const faults = bootimage::verify_all(f, false);
    std::string const said = "the loader stops: record 1: \"" + reason + "\"";
    EXPECT_NE(faults.end(), std::find(faults.begin(), faults.end(), said)) << ::testing::PrintToString(faults);
  }
}

TEST_F(Compressed_modules, Without_the_copy_phase_nothing_moves_and_verify_says_why)
{
  std::vector<uint8_t> const contents = text(contents_size, 3);
  Test_image img({plain("k", text(100, 2)), packed("c", contents)}, "b", ram.ptr());
  img.put_field(1, offsetof(Mod_info, size_uncompressed), 4, contents_size);
  img.init();
  store.reserve();
  std::vector<uint8_t> const before(ram.ptr(), ram.ptr() + ram_size);
  Decoding_on off(false);
  std::string const why = "Module 1 'c': it is compressed, and compressed modules are decoded only with the MMU "
                          "and caches on (not with -nommu)";
  std::string const out = run_to_exit([&] { store.move_modules(ram_base + 0x10000); });
  EXPECT_EQ(0u, out.find(why + "\n")) << out;
  EXPECT_TRUE(std::equal(before.begin(), before.end(), ram.ptr())) << "memory written before the stop";

  bootimage::Image_spec spec;
  spec.loader_cmdline = "bootstrap -nommu";
  spec.modules.push_back({Boot_image::Kind_kernel, "k", "k", text(100, 2), {}});
  spec.modules.push_back({Boot_image::Kind_other, "c", "c", contents, {}, true});
  std::vector<std::string> const faults = bootimage::verify_all(bootimage::build_image(pe_stub::make(), spec), false);
  EXPECT_EQ(std::vector<std::string>{"the loader stops: record 1: \"" + why + "\""}, faults);
}

// Modules a, b and c at given places (offsets from ram_base; 0: where the image puts them, a at
// +0x2000, b behind it on the next page, c on the one after), each plain or compressed, packed
// from a module address: every module's contents in its target, and the staging of the
// compressed ones whose stored bytes lie under their own target.
TEST_F(Compressed_modules, Modules_are_decoded_in_an_order_that_reads_every_stored_byte_first)
{
  struct Case
  {
    const char *what;
    bool compressed[3];
    size_t size[3];        // in RAM
    uint64_t place[3];
    uint64_t mod_addr;
    uint64_t target[3];
    bool staged[3];
  } const cases[] = {
      // a stays; b (compressed, 5 pages in RAM) is decoded where it lies, over its own stored
      // bytes (moved out of the way first) and c's place (c moves up first).
      {"decoded where it lies", {false, true, false}, {0x1000, 0x5000, 0x100}, {0, 0, 0}, 0x2000,
       {0x2000, 0x3000, 0x8000}, {false, true, false}},
      // b lies at +0x9000 and moves down to +0x3000; its 8 pages in RAM reach over its own
      // stored bytes.  c at +0xc000 moves down behind it, over its own stored bytes too.
      {"moving down over its own stored bytes", {false, true, true}, {0x1000, 0x8000, 0x3000},
       {0, 0x9000, 0xc000}, 0x2000, {0x2000, 0x3000, 0xb000}, {false, true, true}},
      // All move up, highest first: c onto +0x6000, b decoded onto c's place, a copied onto
      // b's stored bytes, which by then were read.
      {"moving up over the next one's stored bytes", {false, true, false}, {0x1000, 0x2000, 0x100},
       {0, 0, 0}, 0x3000, {0x3000, 0x4000, 0x6000}, {false, false, false}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_lists();
    memset(ram.ptr(), 0xee, ram_size);
    std::vector<uint8_t> contents_of[3];
    std::vector<Test_module> mods;
    for (unsigned i = 0; i < 3; ++i) {
      contents_of[i] = text(c.size[i], 10 + i);
      mods.push_back(c.compressed[i] ? packed(std::string(1, char('a' + i)), contents_of[i])
                                     : plain(std::string(1, char('a' + i)), contents_of[i]));
    }
    Test_image img(mods, "b", ram.ptr());
    for (unsigned i = 0; i < 3; ++i) {
      img.put_field(i, offsetof(Mod_info, size_uncompressed), 4, c.size[i]);
      if (c.place[i]) {
        memmove(ram.ptr(ram_base + c.place[i]), mods[i].contents.data(), mods[i].contents.size());
        img.put_field(i, offsetof(Mod_info, start_offset), 8, ram_base + c.place[i] - img.record_addr(i));
      }
    }
    img.init(ram_base + 0x10000);
    store.reserve();
    Decoding_on on;
    std::string const out = capture_stdout([&] { store.move_modules(ram_base + c.mod_addr); });
    for (unsigned i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      Module const m = store.module(i);
      EXPECT_EQ(ram_base + c.target[i], m.start);
      EXPECT_EQ(c.size[i], m.end - m.start);
      EXPECT_EQ(0, memcmp(contents_of[i].data(), ram.ptr(m.start), c.size[i]));
      uint64_t const tail = Test_image::round_page(m.end) - m.end;
      EXPECT_EQ(std::vector<uint8_t>(tail, 0), std::vector<uint8_t>(ram.ptr(m.end), ram.ptr(m.end) + tail));
      char staging[40];
      snprintf(staging, sizeof staging, "  staging module %02u ", i);
      EXPECT_EQ(c.staged[i], out.find(staging) != std::string::npos) << out;
      EXPECT_FALSE(store.compressed(i)) << "a decoded module's record still says compressed";
    }
    for (Region const &r : regions_list)
      EXPECT_STRNE(".staging", r.name()) << "a staging place is still reserved";
  }
}

TEST_F(Compressed_modules, Verify_checks_stored_bytes_first_and_decoded_contents_when_decoded)
{
  std::vector<uint8_t> const contents = text(contents_size, 4);
  Test_module const c = packed("c", contents);
  auto put_digest = [](Test_image &img, unsigned i, unsigned field, std::string const &d) {
    memcpy(reinterpret_cast<char *>(img.record_addr(i) + img.get_field(i, field, 8)), d.c_str(), d.size() + 1);
  };
  struct Case
  {
    const char *what;
    std::string stored_digest, contents_digest, stop;
  } const cases[] = {
      {"both right", bootimage::md5_hex(c.contents.data(), c.contents.size()),
       bootimage::md5_hex(contents.data(), contents.size()), ""},
      // The stored bytes are compared with the compressed digest, before anything moves.
      {"stored digest wrong", bootimage::md5_hex(contents.data(), contents.size()),
       bootimage::md5_hex(contents.data(), contents.size()),
       "Module 1 'c' is damaged: its stored bytes have the MD5 digest " +
           bootimage::md5_hex(c.contents.data(), c.contents.size()) + ", its record says " +
           bootimage::md5_hex(contents.data(), contents.size())},
      // The decoded contents are compared with the digest once decoded.
      {"contents digest wrong", bootimage::md5_hex(c.contents.data(), c.contents.size()),
       bootimage::md5_hex(c.contents.data(), c.contents.size()),
       "Module 1 'c' is damaged: its decoded contents have the MD5 digest " +
           bootimage::md5_hex(contents.data(), contents.size()) + ", its record says " +
           bootimage::md5_hex(c.contents.data(), c.contents.size())},
  };
  for (Case const &k : cases) {
    SCOPED_TRACE(k.what);
    fresh_lists();
    Test_image img({plain("k", text(100, 2)), c}, "b", ram.ptr());
    img.put_field(1, offsetof(Mod_info, size_uncompressed), 4, contents_size);
    img.put_real_digests();
    put_digest(img, 1, offsetof(Mod_info, md5_compressed_offset), k.stored_digest);
    put_digest(img, 1, offsetof(Mod_info, md5_offset), k.contents_digest);
    img.init();
    store.reserve();
    Decoding_on on;
    auto run = [&] {
      store.verify_digests();
      store.move_modules(ram_base + 0x10000);
    };
    if (k.stop.empty()) {
      capture_stdout(run);
      EXPECT_EQ(0, memcmp(contents.data(), ram.ptr(store.module(1).start), contents.size()));
    } else {
      std::string const out = run_to_exit(run);
      EXPECT_NE(std::string::npos, out.find(k.stop + "\n")) << out;
    }
  }
}

} // namespace
