// One verdict on an image, whoever gives it: each bad image and bad binary case goes through
// the loader's own start-up (the image built by the image builder, placed in mapped RAM and
// started as the entry starts it) and through "bootimage verify"; the two must agree.  A case
// the loader stops on must be refused by verify with the same reason (the loader's message,
// numbers aside); a case the loader boots must pass verify, unless verify is stricter there on
// purpose (a kernel that would boot and then fail on its own), which the case says.  What the
// loader warns about the records, verify warns about in the same words.  Both sides of every
// bound are cases.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "boot_image_rules.h"
#include "boot_modules.h"
#include "boot_outlook.h"
#include "bootimage.h"
#include "elf_image.h"
#include "fake_cpu.h"
#include "fresh_region_lists.h"
#include "image_info.h"
#include "image_info_fake.h"
#include "le_put.h"
#include "mapped_ram.h"
#include "pe_stub.h"
#include "startup.h"
#include "sysregs_fake.h"
#include "test_platform.h"

using namespace bootimage;

namespace {

constexpr uint64_t loader_at = 0x42000000ull;   // where the image lies, high in test RAM

// The loader's messages and verify's texts, with every number made '#' (every word of hex
// digits, so a few words too): the loader prints addresses where they lie in memory, verify
// where they lie in the file.
std::string numbers_out(const std::string &s)
{
  static const std::regex number("\\b(0x)?[0-9a-f]+\\b");
  return std::regex_replace(s, number, "#");
}

std::string joined(const std::vector<std::string> &v)
{
  std::string s;
  for (const std::string &x : v)
    s += x + "\n";
  return s;
}

// A platform whose RAM is the mapped test RAM.
struct Ram_platform : Test_platform
{
  void collect_ram() override
  {
    ram_list.add(Region(test_ram_base, test_ram_base + test_ram_size - 1, ".board", Region::Ram));
  }
};

// Every record's digest made that of its contents as they are now: a damaged module is then
// judged by what its bytes do, not by the digest it no longer matches.
void restamp(std::vector<uint8_t> &f)
{
  Image_view v;
  std::vector<std::string> faults;
  if (!read_image(f, v, faults))
    return;
  for (const Record_view &r : v.records) {
    uint64_t const at = r.offset + Boot_image::read_le(&f[r.offset + 80], 8);
    if (r.contents_in_file && r.md5.size() == 32)
      memcpy(&f[at], md5_hex(&f[r.start], r.size).data(), 32);
  }
}

uint64_t le(const std::vector<uint8_t> &f, uint64_t at, unsigned width) { return Boot_image::read_le(&f[at], width); }

class Loader_verdicts : public testing::Test
{
protected:
  Mapped_ram ram{test_ram_base, test_ram_size};
  Fresh_region_lists lists;
  Ram_platform plat;
  Platform_arm *saved_platform = current_platform;
  uint64_t saved_el = fake_sysreg(Sysreg::CurrentEL);

  void SetUp() override
  {
    current_platform = &plat;
    fake_sysreg(Sysreg::CurrentEL) = 0x8;   // EL2: the fixture kernel asks for it
  }
  void TearDown() override
  {
    current_platform = saved_platform;
    fake_sysreg(Sysreg::CurrentEL) = saved_el;
    mod_header = nullptr;
    fake_image_info = Fake_image_info();
    mod_addr = 0x01100000;
  }

  // The loader's start on the image: its end from its PE headers, the image start, then the
  // start-up sequence up to the kernel entry.  What the loader printed; *entered tells whether
  // it entered the kernel.
  std::string boot(const std::vector<uint8_t> &image, bool *entered)
  {
    Fresh_region_lists::reset();
    memset(ram.ptr(), 0, ram.size());
    fake_cpu.entered.clear();
    mod_addr = 0x01100000;
    memcpy(ram.ptr(loader_at), image.data(), image.size());
    image_loaded_by_firmware = true;
    fake_image_info.base = loader_at;
    fake_image_info.own_end = loader_at + pe_stub::loader_end;
    int code = 0;
    std::string out = run_to_exit(
        [&] {
          fake_image_info.image_end = pe_image_end(ram.ptr(loader_at));
          init_modules_infos(ram.ptr(loader_at + pe_stub::info_offset), loader_at, fake_image_info.image_end,
                             fake_image_info.own_end);
          startup("bootstrap");
        },
        &code);
    image_loaded_by_firmware = false;
    mod_header = nullptr;
    *entered = code == -100;
    return out;
  }
};

// The kernel, root pager and root task of the host tests, as the builder packs them.
Image_spec standard_spec()
{
  Image_spec s;
  s.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf", read_fixture("kernel.elf"), {{"nodes", "0-1"}}});
  s.modules.push_back({Boot_image::Kind_tessel, "tessel.elf", "tessel.elf", read_fixture("tessel.elf"), {{"nodes", "0"}}});
  s.modules.push_back({Boot_image::Kind_roottask, "roottask.elf", "roottask.elf",
                       // A dynamic segment without memory, which the loader does not count: fixed.
                       make_elf({{1, 5, 0x1000, 0x40600000, 0x100, 0x100, 0x1000}, {2, 6, 0x1000, 0x40600000, 0, 0, 8}},
                                0x1100, 0x40600010),
                       {{"nodes", "0"}}});
  s.modules.push_back({Boot_image::Kind_other, "data.bin", "data.bin", std::vector<uint8_t>(5000, 0xab), {}});
  return s;
}

// Where things are in the standard image and in the kernel file (tests/fixtures/elf/kernel.S).
struct Layout
{
  std::vector<uint8_t> good;
  uint64_t header, rec[4], start[4];
  Layout() : good(build_image(pe_stub::make(), standard_spec()))
  {
    header = le(good, pe_stub::info_offset + Boot_image::info_module_header_offset_off, 8);
    for (unsigned i = 0; i < 4; ++i) {
      rec[i] = header + sizeof(Boot_image::Mod_header) + i * sizeof(Boot_image::Mod_info);
      start[i] = rec[i] + le(good, rec[i] + 40, 8);
    }
  }
  uint64_t kernel(uint64_t file_offset) const { return start[0] + file_offset; }
  // Where record i's "nodes" value lies.
  uint64_t nodes(unsigned i) const
  {
    Byte_view const v{uint64_t(good.data()), 0, good.size()};
    Attr_entry e{};
    uint64_t const attrs = rec[i] + le(good, rec[i] + 88, 8) + 4;
    EXPECT_TRUE(find_attr_entry(v, attrs, "nodes", 5, &e));
    return e.value;
  }
};
// The PE signature moved to at, e_lfanew (offset 0x3c) naming it.
void pe_signature_at(std::vector<uint8_t> &f, uint64_t at)
{
  put_le(f, 0x3c, 4, at);
  memcpy(&f[at], "PE\0\0", 4);
}
constexpr uint64_t phdr_table = 64, phdr_size = 56;

// The root task (one loadable segment, entered 0x10 into it) linked at address instead.
void roottask_at(std::vector<uint8_t> &f, Layout const &l, uint64_t address)
{
  put_le(f, l.start[2] + phdr_table + 16, 8, address);  // p_vaddr
  put_le(f, l.start[2] + phdr_table + 24, 8, address);  // p_paddr
  put_le(f, l.start[2] + 24, 8, address + 0x10);         // e_entry
}
constexpr uint64_t kip_file = 0x2000, kopts_file = 0x5000;

struct Case
{
  const char *what;
  std::function<void(std::vector<uint8_t> &, Layout const &)> damage;
  const char *reason;    // the loader's message, numbers as '#'; "" when it boots
  const char *stricter;  // booted by the loader, refused by verify with this text; else null
  const char *warns = nullptr;  // a warning of the loader's about the records, numbers as '#'
};

} // namespace

TEST_F(Loader_verdicts, AgreeOnEveryCase)
{
  Layout const l;
  auto phdr = [&](unsigned i, unsigned field) { return l.kernel(phdr_table + i * phdr_size + field); };
  uint64_t const stub_text = pe_stub::text_start;  // a NUL-terminated spot in the loader itself
  auto string_in_loader = [=](unsigned field) {
    return [=](std::vector<uint8_t> &f, Layout const &l) { put_le(f, l.rec[1] + field, 8, stub_text - l.rec[1]); };
  };
  const Case cases[] = {
    {"the image as built", [](auto &, auto &) {}, "", nullptr},
    // ---- The image start.
    {"processed_mark 0", [](auto &f, auto &) { put_le(f, pe_stub::info_offset + 36, 4, 0); },
     "bootstrap ELF file post-processing did not run", nullptr},
    {"the appended area inside the loader",
     [](auto &f, auto &) { put_le(f, pe_stub::info_offset + 64, 8, pe_stub::loader_end - 8); },
     "boot image truncated or damaged: appended area at # lies inside the loader, which ends at #", nullptr},
    {"the module header 4 bytes off its alignment",
     [](auto &f, auto &) { put_le(f, pe_stub::info_offset + 80, 8, le(f, pe_stub::info_offset + 80, 8) + 4); },
     "Boot image: module header at # is not #-byte aligned", nullptr},
    {"the module header in front of the appended area",
     [](auto &f, auto &) { put_le(f, pe_stub::info_offset + 80, 8, pe_stub::data_start); },
     "Boot image: module header at # outside the image [#-#)", nullptr},
    {"the module header magic changed", [](auto &f, auto &l) { f[l.header + 3] ^= 1; },
     "boot image truncated or damaged: no module header at #", nullptr},
    {"one record more than fit", [](auto &f, auto &l) {
       put_le(f, l.header + 32, 4, (f.size() - (l.header + 56)) / 96 + 1); },
     "Boot image: # module records at # do not fit in the image [#-#)", nullptr},
    {"loader command line in front of the appended area",
     [=](auto &f, auto &l) { put_le(f, l.header + 40, 8, stub_text - l.header); },
     "Boot image: loader command line at # does not end inside the image [#-#)", nullptr},
    {"a record magic changed", [](auto &f, auto &l) { f[l.rec[2]] ^= 1; },
     "boot image truncated or damaged: no module record # at #", nullptr},
    // Record fields 56, 64, 72 and 80: the offsets of the name, the command line and the two
    // digests, each read as a string.
    {"a name in front of the appended area", string_in_loader(56),
     "Boot image: module #: name at # does not end inside the image [#-#)", nullptr},
    {"a command line in front of the appended area", string_in_loader(64),
     "Boot image: module #: command line at # does not end inside the image [#-#)", nullptr},
    {"a compressed digest in front of the appended area", string_in_loader(72),
     "Boot image: module #: compressed digest at # does not end inside the image [#-#)", nullptr},
    {"a digest in front of the appended area", string_in_loader(80),
     "Boot image: module #: digest at # does not end inside the image [#-#)", nullptr},
    {"an attribute block in the loader's data", [](auto &f, auto &l) {
       put_le(f, l.rec[1] + 88, 8, pe_stub::data_start - l.rec[1]);
       memcpy(&f[pe_stub::data_start], "ATTR", 4);
     },
     "Boot image: module #: attribute block at # outside the image [#-#)", nullptr},
    {"contents in the loader's code", [=](auto &f, auto &l) { put_le(f, l.rec[3] + 40, 8, stub_text - l.rec[3]); },
     "Boot image: module #: contents [#-#) outside the image [#-#)", nullptr},
    {"the last module one byte past the image end", [](auto &f, auto &l) {
       put_le(f, l.rec[3] + 48, 4, f.size() - l.start[3] + 1); },
     "Boot image: module #: contents [#-#) outside the image [#-#)", nullptr},
    {"the last module up to the image end", [](auto &f, auto &l) {
       put_le(f, l.rec[3] + 48, 4, f.size() - l.start[3]); put_le(f, l.rec[3] + 52, 4, f.size() - l.start[3]); },
     "", nullptr},
    {"the PE header offset past the headers' page", [](auto &f, auto &) { put_le(f, 0x3c, 4, 0xfffffffe); },
     "boot image truncated or damaged: no PE header at #", nullptr},
    // The signature (4 bytes) and the COFF header (20) must lie in the headers' first 4096 bytes.
    {"the COFF header one byte past the headers' page", [](auto &f, auto &) { pe_signature_at(f, 4096 - 24 + 1); },
     "boot image truncated or damaged: no PE header at #", nullptr},
    {"the COFF header up to the headers' page end", [](auto &f, auto &) { pe_signature_at(f, 4096 - 24); },
     "boot image truncated or damaged: PE section table at # does not fit the headers", nullptr},
    // ---- The records: which module is which.
    {"no modules", [](auto &f, auto &l) { put_le(f, l.header + 32, 4, 0); }, "No kernel module available", nullptr},
    {"the kernel record made a plain module", [](auto &f, auto &l) { put_le(f, l.rec[0] + 32, 8, 0); },
     "No kernel module available", nullptr},
    {"the kernel kept from node 0", [](auto &f, auto &l) { f[l.nodes(0)] = '1'; }, "No kernel module available", nullptr},
    {"the kernel's nodes malformed", [](auto &f, auto &l) { f[l.nodes(0)] = 'x'; }, "No kernel module available",
     nullptr},
    // ---- The records the loader does not load: it boots and warns, verify warns alike.
    {"a second kernel", [](auto &f, auto &l) { put_le(f, l.rec[3] + 32, 8, 1); }, "", nullptr,
     "Module # 'data.bin' is # second kernel and is not loaded: the kernel is module # 'kernel.elf'"},
    {"a second root pager", [](auto &f, auto &l) { put_le(f, l.rec[3] + 32, 8, 2); }, "", nullptr,
     "Module # 'data.bin' is # second tessel for node # and is not loaded: node #'s is module # 'tessel.elf'"},
    {"a second root task", [](auto &f, auto &l) { put_le(f, l.rec[3] + 32, 8, 3); }, "", nullptr,
     "Module # 'data.bin' is # second roottask for node # and is not loaded: node #'s is module # 'roottask.elf'"},
    {"the root task's nodes naming another node", [](auto &f, auto &l) { f[l.nodes(2)] = '1'; }, "", nullptr,
     "Module # 'roottask.elf' (roottask) is not loaded: its 'nodes' do not name node #"},
    {"the root pager's nodes malformed", [](auto &f, auto &l) { f[l.nodes(1)] = 'x'; }, "", "bad 'nodes' value 'x'",
     "Invalid 'nodes' range: x"},
    {"a module of size 0", [](auto &f, auto &l) { put_le(f, l.rec[3] + 48, 4, 0); },
     "Module # 'data.bin' empty, modules must not have zero size.", nullptr},
    {"a module on the last byte of the one before", [](auto &f, auto &l) {
       put_le(f, l.rec[3] + 40, 8, l.start[2] + le(f, l.rec[2] + 48, 4) - 1 - l.rec[3]); },
     "region overlap", nullptr},
    {"a module right behind the one before", [](auto &f, auto &l) {
       put_le(f, l.rec[3] + 40, 8, l.start[2] + le(f, l.rec[2] + 48, 4) - l.rec[3]); },
     "", "not on a 4 KiB boundary"},
    // ---- The kernel.
    {"the kernel's entry moved by 2 bytes", [](auto &f, auto &l) { put_le(f, l.kernel(24), 8, 0x40000002); },
     "Entry point # of kernel.elf is not #-byte aligned", nullptr},
    {"the kernel's entry on its only 4 text bytes", [=](auto &f, auto &) { put_le(f, phdr(0, 32), 8, 4); }, "", nullptr},
    {"the kernel's entry on its only 3 text bytes", [=](auto &f, auto &) { put_le(f, phdr(0, 32), 8, 3); },
     "Entry point # of kernel.elf lies outside the file contents of its loadable segments", nullptr},
    {"the kernel no ELF file", [](auto &f, auto &l) { f[l.kernel(1)] = 'X'; },
     "Could not gather load section infos (no ELF executable)", nullptr},
    {"the kernel for x86-64", [](auto &f, auto &l) { put_le(f, l.kernel(18), 2, 62); },
     "Could not gather load section infos (wrong ELF architecture)", nullptr},
    {"the kernel's program headers past its end", [](auto &f, auto &l) { put_le(f, l.kernel(32), 8, 0x6000); },
     "Could not gather load section infos (invalid binary)", nullptr},
    {"no info page of node 0", [](auto &f, auto &l) { f[l.kernel(kip_file + 0x19)] = 5; }, "No KIP found!", nullptr},
    {"the info page segment of 760 bytes", [=](auto &f, auto &) { put_le(f, phdr(2, 40), 8, 0x2F8); }, "", nullptr},
    {"the info page segment of 759 bytes", [=](auto &f, auto &) { put_le(f, phdr(2, 40), 8, 0x2F7); },
     "No KIP found!", nullptr},
    {"the info page segment off its 8-byte alignment", [=](auto &f, auto &) { put_le(f, phdr(2, 24), 8, 0x40001004); },
     "No KIP found!", nullptr},
    {"the info page's version", [](auto &f, auto &l) { put_le(f, l.kernel(kip_file + 8), 8, 0x87004445); },
     "cannot load kernels other than Dromel", nullptr},
    {"the options record without node 0", [](auto &f, auto &l) {
       for (uint64_t r = 0; r < 3; ++r) put_le(f, l.kernel(kopts_file + r * 192 + 0xBC), 4, 7); },
     "Cannot find node in kernel options page", nullptr},
    {"the options record's magic", [](auto &f, auto &l) { put_le(f, l.kernel(kopts_file), 4, 0); },
     "Could not find kernel options page", nullptr},
    {"the options record's version", [](auto &f, auto &l) { put_le(f, l.kernel(kopts_file + 4), 4, 3); },
     "Cannot boot kernel with incompatible options version: #, need #", nullptr},
    {"no options segment, the next info page behind the info page", [=](auto &f, auto &) { put_le(f, phdr(3, 0), 4, 4); },
     "Could not find kernel options page", nullptr},
    {"the descriptor area at the end of the fixed fields", [](auto &f, auto &l) {
       put_le(f, l.kernel(kip_file + 0xAC), 4, 0x2F8); }, "", nullptr},
    {"the descriptor area 8 bytes into the fixed fields", [](auto &f, auto &l) {
       put_le(f, l.kernel(kip_file + 0xAC), 4, 0x2F0); },
     "Assertion `(unsigned long)md - (unsigned long)wzi >= sizeof(*wzi)' failed.", nullptr},
    {"no descriptor slots", [](auto &f, auto &l) { put_le(f, l.kernel(kip_file + 0xA8), 4, 0); },
     "", "the kernel would get no memory map"},
    // ---- The root pager.
    // Found by the elf fuzz target: the first loadable segment's memory raised over the second.
    {"the kernel's first segment up to the second", [=](auto &f, auto &) { put_le(f, phdr(0, 40), 8, 0x1000); }, "", nullptr},
    {"the kernel's first segment one byte over the second", [=](auto &f, auto &) { put_le(f, phdr(0, 40), 8, 0x1001); },
     "region overlap", nullptr},
    // Two binaries the loader cannot move: the root task linked over the root pager's data.
    {"the root task linked right behind the root pager", [](auto &f, auto &l) { roottask_at(f, l, 0x40102810); }, "",
     nullptr},
    {"the root task linked over the root pager's last word", [](auto &f, auto &l) { roottask_at(f, l, 0x4010280c); },
     "region overlap", nullptr},
    // The kernel may be moved, but stays where it is linked when that is free RAM (as here).
    {"the root task linked right behind the kernel", [](auto &f, auto &l) { roottask_at(f, l, 0x40004380); }, "", nullptr},
    {"the root task linked over the kernel's last word", [](auto &f, auto &l) { roottask_at(f, l, 0x4000437c); },
     "region overlap", nullptr},
    {"the root task, made movable, linked over the root pager's last word", [](auto &f, auto &l) {
       put_le(f, l.start[2] + phdr_table + phdr_size + 40, 8, 0x10);  // the dynamic segment's p_memsz
       roottask_at(f, l, 0x4010280c);
     }, "", nullptr},
    {"the root pager's entry moved by 2 bytes", [](auto &f, auto &l) { put_le(f, l.start[1] + 24, 8, 0x40100002); },
     "Entry point # of tessel.elf is not #-byte aligned", nullptr},
  };
  bool entered = false;
  boot(l.good, &entered);
  ASSERT_TRUE(entered);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = l.good;
    c.damage(f, l);
    restamp(f);
    std::string const out = boot(f, &entered);
    std::string const verdict = joined(verify_all(f, true));
    std::string const warnings = joined(boot_outlook(f).warnings);
    if (c.warns) {
      std::string const warning = numbers_out(c.warns);
      EXPECT_NE(numbers_out(out).find(warning), std::string::npos) << "the loader:\n" << out;
      EXPECT_NE(numbers_out(warnings).find(warning), std::string::npos) << "verify:\n" << warnings;
    } else if (!*c.reason) {
      EXPECT_EQ(warnings, "");
    }
    if (!*c.reason) {
      EXPECT_TRUE(entered) << out;
      if (c.stricter)
        EXPECT_NE(verdict.find(c.stricter), std::string::npos) << verdict;
      else
        EXPECT_EQ(verdict, "");
      continue;
    }
    std::string const reason = numbers_out(c.reason);
    EXPECT_FALSE(entered);
    EXPECT_NE(numbers_out(out).find(reason), std::string::npos) << "the loader:\n" << out;
    EXPECT_NE(numbers_out(verdict).find(reason), std::string::npos) << "verify:\n" << verdict;
  }
}
