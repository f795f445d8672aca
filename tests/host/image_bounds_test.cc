// What bounds the boot image the loader reads: the end its own PE headers give, the loader's
// own code and data in front of it, the magics that a cut or overwritten image loses, and the
// RAM list under the raw entry.  Each damaged image stops the boot with its reason.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "boot_image_builder.h"
#include "boot_modules.h"
#include "bootimage.h"
#include "fresh_region_lists.h"
#include "image_info.h"
#include "le_put.h"
#include "pe_stub.h"
#include "region.h"
#include "test_platform.h"

namespace {

using Boot_image::Mod_info;

// Lower-case digits without 0x or padding, so 0x3000 becomes "3000". The expected messages are
// compared character by character, so this has to match the way the loader prints addresses.
std::string hex(uint64_t v)
{
  char b[32];
  snprintf(b, sizeof b, "%lx", (unsigned long)v);
  return b;
}

// The whole output of a panic, for the tests that compare with EXPECT_EQ: run_to_exit returns
// everything printed up to the reboot, so the key prompt and the reboot line belong to the
// expected text.
std::string panic_text(std::string const &msg)
{
  return msg + "\n\n\e[1mKey press reboots...\e[m\nRebooting.\n\n";
}

// The contents are filled with 0x5a rather than zeros, so they differ from memory that a damage
// case has cleared. The name serves as the command line too.
Test_module mod(uint64_t kind, std::string const &name, size_t size = 1)
{
  Test_module m;
  m.flags = kind;
  m.name = m.cmdline = name;
  m.contents = std::vector<uint8_t>(size, 0x5a);
  return m;
}

// The RAM and regions lists, mod_header and image_loaded_by_firmware are globals, so each test
// sets them up afresh. The platform in scope turns a panic into a thrown Rebooted, which
// run_to_exit catches.
struct Image_bounds : testing::Test
{
  Test_platform_scope scope;
  // The installed platform is itself the module store, seen here through its base class. It is
  // bound to scope.platform, so scope has to stay declared before it.
  Boot_modules_image_mode &store = scope.platform;
  void SetUp() override
  {
    Fresh_region_lists::reset();
    image_loaded_by_firmware = false;
  }
  void TearDown() override
  {
    // The images are locals of the test bodies and are gone by now, so the global header pointer
    // must not outlive them.
    mod_header = nullptr;
    image_loaded_by_firmware = false;
  }
};

// ---- The end of the image from the loader's PE headers.

TEST_F(Image_bounds, Image_end_comes_from_the_last_section_which_the_headers_must_agree_on)
{
  bootimage::Image_spec plan;
  plan.modules.push_back({Boot_image::Kind_kernel, "k", "k", std::vector<uint8_t>(5000, 1), {}});
  std::vector<uint8_t> const built = bootimage::build_image(pe_stub::make(), plan);
  // Header of the second and last section, .data: 248 + 40 = 288 in the stub. The damage cases add
  // the field offsets 8 (size in memory), 16 (size in file) and 20 (file offset) to it.
  uint32_t const last = pe_stub::sections_offset + Boot_image::pe::section_header_size;
  uint32_t const size_of_image = pe_stub::opt_offset + Boot_image::pe::opt_size_of_image;
  auto put32 = [](std::vector<uint8_t> &f, uint32_t at, uint32_t v) {
    put_le(f, at, 4, v);
  };
  auto get32 = [](std::vector<uint8_t> const &f, uint32_t at) {
    return uint32_t(Boot_image::read_le(&f[at], 4));
  };
  // File offsets equal addresses in this flat image, so the file's size is also the offset at
  // which the loaded image ends.
  uint64_t const end = built.size();

  struct Case
  {
    const char *what;
    // A plain function pointer takes only lambdas without captures, so the two header offsets are
    // handed in as arguments.
    void (*damage)(std::vector<uint8_t> &f, uint32_t last, uint32_t soi);
    // How the reason starts after the common prefix; the numbers that may follow it are not
    // compared here.
    const char *message;   // nullptr: accepted
  } const cases[] = {
    {"as built", [](std::vector<uint8_t> &, uint32_t, uint32_t) {}, nullptr},
    {"SizeOfImage enlarged",
     [](std::vector<uint8_t> &f, uint32_t, uint32_t soi) {
       put_le(f, soi, 4, Boot_image::read_le(&f[soi], 4) + 0x10000000);
     }, "SizeOfImage"},
    {"last section's size enlarged in memory only",
     [](std::vector<uint8_t> &f, uint32_t last, uint32_t) {
       // Only the size in memory grows, so the section's end no longer agrees with its file size
       // or with SizeOfImage.
       put_le(f, last + 8, 4, Boot_image::read_le(&f[last + 8], 4) + 0x1000);
     }, "SizeOfImage"},
    {"last section's file size differs",
     [](std::vector<uint8_t> &f, uint32_t last, uint32_t) {
       put_le(f, last + 16, 4, Boot_image::read_le(&f[last + 16], 4) - 0x1000);
     }, "SizeOfImage"},
    {"last section's file offset differs from its address",
     [](std::vector<uint8_t> &f, uint32_t last, uint32_t) {
       put_le(f, last + 20, 4, 0);
     }, "SizeOfImage"},
    {"section alignment 0",
     [](std::vector<uint8_t> &f, uint32_t, uint32_t) {
       put_le(f, pe_stub::opt_offset + 32, 4, 0);
     }, "SizeOfImage"},
    {"no PE signature",
     [](std::vector<uint8_t> &f, uint32_t, uint32_t) { f[pe_stub::pe_offset] = 'X'; },
     "no PE header"},
    {"PE offset past the header page",
     [](std::vector<uint8_t> &f, uint32_t, uint32_t) { put_le(f, 0x3c, 4, 0x7fffffff); },
     "no PE header"},
    {"no sections",
     [](std::vector<uint8_t> &f, uint32_t, uint32_t) { put_le(f, pe_stub::coff_offset + 2, 2, 0); },
     "PE section table"},
    {"section count past the header page",
     [](std::vector<uint8_t> &f, uint32_t, uint32_t) {
       // 65535 headers of 40 bytes would take 2621400 bytes, far more than the 4096 of the header
       // page.
       put_le(f, pe_stub::coff_offset + 2, 2, 0xffff);
     }, "PE section table"},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so no damage carries over into the next one.
    std::vector<uint8_t> f = built;
    c.damage(f, last, size_of_image);
    uint64_t const base = uint64_t(uintptr_t(f.data()));
    if (!c.message) {
      // pe_image_end returns an address, not a size, hence the buffer's own address is added to
      // the expected offset.
      EXPECT_EQ(base + end, pe_image_end(f.data()));
      continue;
    }
    std::string const out = run_to_exit([&] { pe_image_end(f.data()); });
    std::string const prefix = std::string("boot image truncated or damaged: ") + c.message;
    EXPECT_EQ(0u, out.find(prefix)) << out;
  }
  // The table above checks only how messages start; this checks one in full, with both numbers:
  // the enlarged SizeOfImage and the end of the last section, 0x1000 lower.
  std::vector<uint8_t> f = built;
  put32(f, size_of_image, get32(f, size_of_image) + 0x1000);
  EXPECT_EQ(panic_text("boot image truncated or damaged: SizeOfImage " +
                       hex(end + 0x1000) + ", but the last PE section ends at " + hex(end)),
            run_to_exit([&] { pe_image_end(f.data()); }));
}

// Both sides of the bound that keeps the section table inside the headers' page: the two
// 40-byte section headers moved (SizeOfOptionalHeader grown to match) to end on the page's
// last byte are read as before; one byte further, or one section more there, is refused.
TEST_F(Image_bounds, The_section_table_ends_inside_the_headers_page)
{
  bootimage::Image_spec plan;
  plan.modules.push_back({Boot_image::Kind_kernel, "k", "k", std::vector<uint8_t>(5000, 1), {}});
  std::vector<uint8_t> const built = bootimage::build_image(pe_stub::make(), plan);
  uint32_t const table_size = 2 * Boot_image::pe::section_header_size;
  // Builds an image whose section table starts at offset table and returns the verdict of
  // check_pe_end, which reports a fault as a value instead of stopping the boot.
  auto moved_to = [&](uint32_t table, unsigned sections) {
    std::vector<uint8_t> f = built;
    std::vector<uint8_t> const headers(f.begin() + pe_stub::sections_offset,
                                       f.begin() + pe_stub::sections_offset + table_size);
    // The old table is cleared after its headers were saved, so a reader that ignored
    // SizeOfOptionalHeader would find only zeros there.
    std::fill(f.begin() + pe_stub::sections_offset, f.begin() + pe_stub::sections_offset + table_size, 0);
    // The two real headers go to the last two slots. With three sections at 3976 they land at 4016
    // and end at 4096.
    std::copy(headers.begin(), headers.end(), f.begin() + table + (sections - 2) * Boot_image::pe::section_header_size);
    if (sections > 2)  // the first header again in front: the last stays the one that counts
      std::copy(headers.begin(), headers.begin() + 40, f.begin() + table);
    // The section table follows the optional header, so its size alone moves the table: for 4016
    // it becomes 4016 - 88 = 3928.
    Boot_image::write_le(&f[pe_stub::coff_offset + 16], 2, table - pe_stub::opt_offset);
    Boot_image::write_le(&f[pe_stub::coff_offset + 2], 2, sections);
    return check_pe_end(f.data());
  };
  Pe_end const as_built = check_pe_end(built.data());
  ASSERT_EQ(as_built.fault, Pe_end::None);
  Pe_end const at_end = moved_to(4096 - table_size, 2);
  EXPECT_EQ(at_end.fault, Pe_end::None);
  // The two results come from different buffers, so end has to be an offset within the image for
  // them to be equal.
  EXPECT_EQ(at_end.end, as_built.end);
  // 4017 + 80 = 4097, one byte past the page.
  EXPECT_EQ(moved_to(4096 - table_size + 1, 2).fault, Pe_end::Section_table_outside);
  // Three headers take 120 bytes: from 3976 they end exactly at 4096, from 3977 at 4097.
  EXPECT_EQ(moved_to(4096 - table_size - 40, 3).fault, Pe_end::None);
  EXPECT_EQ(moved_to(4096 - table_size - 39, 3).fault, Pe_end::Section_table_outside);
}

// ---- What a cut or overwritten image leaves behind.

TEST_F(Image_bounds, Damaged_or_truncated_image_stops_with_its_reason)
{
  struct Case
  {
    const char *what;
    // Damages the image, or moves *own_end, and returns the panic message expected for it. The
    // message is built here because it contains addresses of this particular image.
    std::string (*damage)(Test_image &img, uint64_t *own_end);
  } const cases[] = {
    {"image cut at the module header: all zeros",
     [](Test_image &img, uint64_t *) {
       memset(img.at(Test_image::header_off), 0, img.size() - Test_image::header_off);
       return "boot image truncated or damaged: no module header at " + hex(img.header());
     }},
    {"header magic overwritten",
     [](Test_image &img, uint64_t *) {
       // One changed byte is enough for the header to count as missing.
       img.at(Test_image::header_off)[31] = 'x';
       return "boot image truncated or damaged: no module header at " + hex(img.header());
     }},
    {"second record zeroed",
     [](Test_image &img, uint64_t *) {
       // Record 0 stays intact, so the message must name index 1 and that record's address.
       memset(img.record(1), 0, sizeof(Mod_info));
       return "boot image truncated or damaged: no module record 1 at " + hex(img.record_addr(1));
     }},
    {"appended start 0: the loader's own base after the move",
     [](Test_image &img, uint64_t *) {
       // The field counts from the loader's base, so 0 makes the appended area start at the base
       // itself, in front of the loader's end.
       Test_image::put(img.info() + Boot_image::info_appended_start_off, 8, 0);
       return "boot image truncated or damaged: appended area at " + hex(img.base()) +
              " lies inside the loader, which ends at " + hex(img.appended());
     }},
    {"appended area in front of the loader's linked end",
     [](Test_image &img, uint64_t *own_end) {
       *own_end = img.appended() + 0x10;
       return "boot image truncated or damaged: appended area at " + hex(img.appended()) +
              " lies inside the loader, which ends at " + hex(img.appended() + 0x10);
     }},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Test_image img({mod(1, "k"), mod(0, "data")});
    // By default the loader ends exactly where the appended area starts, so the two touch without
    // overlapping; the last case moves this end 0x10 bytes further.
    uint64_t own_end = img.appended();
    std::string const expected = c.damage(img, &own_end);
    EXPECT_EQ(panic_text(expected),
              run_to_exit([&] { init_modules_infos(img.info(), img.base(), img.end(), own_end); }));
  }
}

// ---- The boot image and the RAM list.

TEST_F(Image_bounds, Under_the_raw_entry_module_contents_and_metadata_must_lie_in_ram)
{
  Test_image img({mod(1, "k", 4096), mod(0, "data", 100)});
  img.init();
  uint64_t const data = img.module_start(1);
  struct Case
  {
    const char *what;
    // Both bounds are inclusive. Module 1 covers data to data + 99, so RAM up to data + 98 misses
    // its last byte, while the message prints the exclusive end data + 100.
    uint64_t ram_first, ram_last;
    bool loaded_by_firmware;
    std::string message;   // "": accepted
  } const cases[] = {
    {"all of the image in RAM", img.base(), img.end() - 1, false, ""},
    {"RAM ends one byte before the last module's end", img.base(), data + 98, false,
     "Boot image: module 1 'data' [" + hex(data) + "-" + hex(data + 100) +
         ") lies outside RAM (a damaged record, or RAM options that leave out the boot image)"},
    {"RAM starts behind the module header", img.header() + 8, img.end() - 1, false,
     "Boot image: module header, records and strings [" + hex(img.header()) + "-"},
    {"no RAM there, but the firmware loaded the whole image", 0x1000, 0x1fff, true, ""},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    // Called again by hand because all cases share one test: it empties both lists and clears the
    // firmware flag, so it must come before the flag and the RAM region are set.
    SetUp();
    image_loaded_by_firmware = c.loaded_by_firmware;
    ram_list.add(Region(c.ram_first, c.ram_last, ".ram", Region::Ram));
    if (c.message.empty()) {
      capture_stdout([&] { store.reserve(); });
      // The list was empty before reserve(), so the count covers only what that call added.
      EXPECT_EQ(3u, regions_list.count());
      continue;
    }
    std::string const out = run_to_exit([&] { store.reserve(); });
    // Only the start is compared, as the metadata case leaves out the end address and the rest of
    // the line.
    EXPECT_EQ(0u, out.find(c.message)) << out;
  }
}

} // namespace
