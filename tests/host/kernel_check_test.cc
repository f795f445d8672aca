// The image builder's kernel checks: sound binaries pass, and each way a kernel, root pager or
// root task would stop the boot is named with what was expected and what was found.  Faulty
// files are the fixture kernel with one thing broken by the code of each case.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "boot_image_format.h"
#include "bootimage.h"
#include "elf_image.h"
#include "kernel_check.h"
#include "kip.h"
#include "le_put.h"
#include "pe_stub.h"
#include "placement.h"

using namespace bootimage;

namespace {

// Where tests/fixtures/elf/kernel.S and kernel.ld put things in the file.
constexpr uint64_t phdr_table = 64, phdr_size = 56;
enum : unsigned { ph_data = 1, ph_kip = 2, ph_kopts = 3 };
constexpr uint64_t kip_file = 0x2000;     // node 0's page, at kernel_kip
constexpr uint64_t kopts_file = 0x5000;   // node 0's record, at kernel_kopts

void put_phdr(std::vector<uint8_t> &f, unsigned index, unsigned field, unsigned width, uint64_t v)
{
  put_le(f, phdr_table + index * phdr_size + field, width, v);
}
enum : unsigned { ph_type = 0, ph_paddr = 24, ph_filesz = 32, ph_memsz = 40 };

std::vector<std::string> check(unsigned kind, const std::vector<uint8_t> &f,
                               const std::vector<Loader_range> &taken = {})
{
  return check_binary({kind, "k.elf", f.data(), f.size()}, taken);
}

std::string joined(const std::vector<std::string> &faults)
{
  std::string s;
  for (const std::string &f : faults)
    s += f + "\n";
  return s;
}

} // namespace

TEST(KernelCheck, SoundBinariesPass)
{
  EXPECT_EQ(joined(check(Boot_image::Kind_kernel, read_fixture("kernel.elf"))), "");
  EXPECT_EQ(joined(check(Boot_image::Kind_tessel, read_fixture("tessel.elf"))), "");
  EXPECT_EQ(joined(check(Boot_image::Kind_roottask, read_fixture("tessel.elf"))), "");
}

// Each case breaks one thing; the check must report exactly one fault that names the binary,
// says what was expected and found, and points into the kernel contract.
TEST(KernelCheck, EachFaultSaysWhatWasExpectedAndFound)
{
  struct Case
  {
    const char *broken;
    std::function<void(std::vector<uint8_t> &)> make;
    const char *says;  // part of the fault; "" for a variant the loader accepts
  };
  const Case cases[] = {
    {"not an ELF file", [](auto &f) { f.assign(300, 0x13); },
     "file format: expected an ELF file (its first bytes 7f 45 4c 46), found bytes 13 13 13 13 (a raw binary?)"},
    {"32-bit", [](auto &f) { f[4] = 1; }, "expected 64-bit little-endian (class 2, data 1), found class 1, data 1"},
    {"x86-64", [](auto &f) { put_le(f, 18, 2, 62); }, "ELF machine: expected 183 (AArch64), found 62 (x86-64)"},
    {"object file", [](auto &f) { put_le(f, 16, 2, 1); }, "found 1 (a relocatable object file)"},
    {"program headers past the end", [](auto &f) { put_le(f, 32, 8, f.size() - 8); },
     "found a file the loader refuses (the boot stops with \"Could not gather load section infos (invalid "
     "binary)\")"},
    {"entry outside the loadable segments", [](auto &f) { put_le(f, 24, 8, 0x48000000); },
     "ELF entry: expected a 4-byte aligned address with a whole instruction on the file bytes of a loadable "
     "segment, found 0x48000000 (the boot stops with \"Entry point 48000000 of k.elf lies outside the file "
     "contents of its loadable segments\")"},
    {"entry moved by 2 bytes", [](auto &f) { put_le(f, 24, 8, 0x40000002); },
     "found 0x40000002 (the boot stops with \"Entry point 40000002 of k.elf is not 4-byte aligned\")"},
    {"entry on the only 4 file bytes of the text", [](auto &f) { put_phdr(f, 0, ph_filesz, 8, 4); }, ""},
    {"entry on the only 3 file bytes of the text", [](auto &f) { put_phdr(f, 0, ph_filesz, 8, 3); },
     "found 0x40000000 (the boot stops with \"Entry point 40000000 of k.elf lies outside"},
    {"no kernel info page at all",
     [](auto &f) { put_phdr(f, ph_kip, ph_type, 4, 4); for (unsigned p = 0; p < 3; ++p) put_le(f, kip_file + p * 0x1000, 4, 0); },
     "found neither (the boot stops with \"could not find kernel info page, maybe your kernel is too old\")"},
    {"no type 0x10 segment, the magic on a page of the loadable segments",
     [](auto &f) { put_phdr(f, ph_kip, ph_type, 4, 4); }, ""},
    {"info page segment outside the loadable ones",
     [](auto &f) { put_phdr(f, ph_kip, ph_paddr, 8, 0x48000000); }, "found no loadable segment there"},
    {"info page segment shorter than 760 bytes", [](auto &f) { put_phdr(f, ph_kip, ph_memsz, 8, 0x2F0); },
     "of 752 bytes (the boot stops with \"No KIP found!\")"},
    {"no page of node 0", [](auto &f) { f[kip_file + 0x19] = 5; }, "a page with node 0 in the type 0x10 segment"},
    {"wrong magic", [](auto &f) { put_le(f, kip_file, 4, 0x4BE67A58); },
     "magic: expected 0x4be67a57 (the bytes 'W', 'z', 0xe6, 'K'), found 0x4be67a58"},
    {"version not accepted", [](auto &f) { put_le(f, kip_file + 8, 8, 0x87004445); },
     "found 0x87004445 (the boot stops with \"cannot load kernels other than Dromel\")"},
    {"version with the kernel's own bits 16-23", [](auto &f) { put_le(f, kip_file + 8, 8, 0x87034444); }, ""},
    {"no descriptor slots", [](auto &f) { put_le(f, kip_file + 0xA8, 4, 0); },
     "expected at least one descriptor slot (lower 32 bits), found 0 (the kernel would get no memory map)"},
    {"descriptor area over the loader's fields", [](auto &f) { put_le(f, kip_file + 0xAC, 4, 0x100); },
     "found 0x100 (the boot stops with \"Assertion `(unsigned long)md - (unsigned long)wzi >= sizeof(*wzi)' "
     "failed.\")"},
    {"descriptor area past the page", [](auto &f) { put_le(f, kip_file + 0xAC, 4, 0xFF8); }, "found 0xff8 (outside the page)"},
    {"descriptor area of one slot at the page's end", [](auto &f) { put_le(f, kip_file + 0xAC, 4, 0xFF0); }, ""},
    {"descriptor area over the version strings", [](auto &f) { put_le(f, kip_file + 0xAC, 4, 0x3F0); },
     "expected descriptor slots clear of the version strings"},
    {"descriptors run past the loaded segments",
     [](auto &f) {
       // Node 0 is the third page, of which the data segment now loads only 0x8f8 bytes; the
       // options record moves into the first page's spare room.
       f[kip_file + 0x19] = 5, f[kip_file + 0x1019] = 6, f[kip_file + 0x2019] = 0;
       put_phdr(f, ph_data, ph_filesz, 8, 0x28F8);
       put_phdr(f, ph_data, ph_memsz, 8, 0x28F8);
       memcpy(&f[kip_file + 0xA00], &f[kopts_file], 192);
       put_phdr(f, ph_kopts, ph_paddr, 8, kernel_kip + 0xA00);
     },
     "16 slots at [0x40003800, 0x40003900), which the loaded segments do not cover"},
    {"version strings over a field the loader writes",
     [](auto &f) { f[kip_file + 0x10] = 0x4; memcpy(&f[kip_file + 0x40], "banner-at-0x40\0", 16); },
     "which cover the field tessel_ip at [0x48, 0x50)"},
    {"version strings without an end",
     [](auto &f) { memset(&f[kip_file + 0x400], 'x', 0xC00); put_le(f, kip_file + 0xAC, 4, 0x300); put_le(f, kip_file + 0xA8, 4, 1); },
     "found no end before the page's end at offset 0x1000"},
    {"empty banner", [](auto &f) { f[kip_file + 0x400] = 0; }, "found an empty first string"},
    {"options record without node 0",
     [](auto &f) { for (uint64_t r = 0; r < 3; ++r) put_le(f, kopts_file + r * 192 + 0xBC, 4, 7); },
     "found none (the boot stops with \"Cannot find node in kernel options page\")"},
    {"options magic", [](auto &f) { put_le(f, kopts_file, 4, 0); }, "magic: expected 0x577a4b43 (the bytes 'C', 'K', 'z', 'W'), found 0x0"},
    {"options version", [](auto &f) { put_le(f, kopts_file + 4, 4, 3); },
     "version: expected 4, found 3 (the boot stops with \"Cannot boot kernel with incompatible options version: "
     "3, need 4\")"},
    {"no type 0x11 segment, the next node's info page behind the info page",
     [](auto &f) { put_phdr(f, ph_kopts, ph_type, 4, 4); },
     "record at 0x40002000: magic: expected 0x577a4b43 (the bytes 'C', 'K', 'z', 'W'), found 0x4be67a57 "
     "(the boot stops with \"Could not find kernel options page\")"},
    {"no type 0x11 segment, the record on the page behind the info page",
     [](auto &f) { put_phdr(f, ph_kopts, ph_type, 4, 4);
                   memcpy(&f[kip_file + 0x1000], &f[kopts_file], 192); },
     ""},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f = read_fixture("kernel.elf");
    c.make(f);
    std::vector<std::string> faults = check(Boot_image::Kind_kernel, f);
    if (!*c.says) {
      EXPECT_EQ(joined(faults), "") << c.broken;
      continue;
    }
    ASSERT_EQ(faults.size(), 1u) << c.broken << ":\n" << joined(faults);
    EXPECT_EQ(faults[0].rfind("kernel 'k.elf': ", 0), 0u) << faults[0];
    EXPECT_NE(faults[0].find(c.says), std::string::npos) << c.broken << ":\n" << faults[0];
    EXPECT_NE(faults[0].find(": expected "), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find(", found "), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("(see docs/kernel-contract.md#"), std::string::npos) << faults[0];
  }
}

TEST(KernelCheck, RootPagerAndRootTaskAreAArch64Executables)
{
  std::vector<uint8_t> x86 = read_fixture("tessel.elf");
  put_le(x86, 18, 2, 62);
  std::vector<std::string> f = check(Boot_image::Kind_roottask, x86);
  ASSERT_EQ(f.size(), 1u) << joined(f);
  EXPECT_EQ(f[0].rfind("root task 'k.elf': ELF machine: expected 183 (AArch64), found 62 (x86-64)", 0), 0u) << f[0];
  // The kernel's own records are not asked of a root pager.
  EXPECT_EQ(joined(check(Boot_image::Kind_tessel, read_fixture("tessel.elf"))), "");
}

// A binary without a dynamic segment stays where it is linked; on a range the loader keeps it
// stops the boot.  One with a dynamic segment is moved by the loader and passes.
TEST(KernelCheck, FixedBinariesStayOffTheLoadersRanges)
{
  const std::vector<Loader_range> taken = {{0x40101800, 0x40101fff, "the loader"}};
  std::vector<std::string> f = check(Boot_image::Kind_tessel, read_fixture("tessel.elf"), taken);
  ASSERT_EQ(f.size(), 1u) << joined(f);
  EXPECT_NE(f[0].find("loadable segment [0x40101000, 0x4010280f]: expected segments clear of the loader "
                      "[0x40101800, 0x40101fff]"), std::string::npos) << f[0];
  EXPECT_NE(f[0].find("(the boot stops with \"region overlap\")"), std::string::npos) << f[0];
  const std::vector<Loader_range> beside = {{0x40102810, 0x40102fff, "the loader"}, {0, 0x400fffff, "low"}};
  EXPECT_EQ(joined(check(Boot_image::Kind_tessel, read_fixture("tessel.elf"), beside)), "");
  const std::vector<Loader_range> under_kernel = {{kernel_kip, kernel_kip, "the loader"}};
  EXPECT_EQ(joined(check(Boot_image::Kind_kernel, read_fixture("kernel.elf"), under_kernel)), "");
}

// On a raw entry the loader lies at its arm64 header's text_offset: its code and data up to
// loader_end, and the module header with records and strings, plus the Pi 3/4 spin page.
TEST(KernelCheck, LoaderRangesOfABuiltImage)
{
  Image_spec plan;
  plan.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf -v", read_fixture("kernel.elf"), {}});
  std::vector<uint8_t> stub = pe_stub::make();
  std::vector<uint8_t> headerless = stub;
  memset(&headerless[0x38], 0, 4);
  EXPECT_TRUE(loader_ranges(build_image(headerless, plan)).empty()) << "no arm64 image header";

  put_le(stub, 8, 8, 0x80000);   // text_offset
  std::vector<uint8_t> image = build_image(stub, plan);
  Image_view v;
  std::vector<std::string> faults;
  ASSERT_TRUE(read_image(image, v, faults));
  std::vector<Loader_range> r = loader_ranges(image);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].first, 0u);
  EXPECT_EQ(r[0].last, 0xFFFu);
  EXPECT_EQ(r[1].first, 0x80000u);
  EXPECT_EQ(r[1].last, 0x80000 + pe_stub::loader_end - 1);
  EXPECT_EQ(r[2].first, 0x80000 + v.header_offset);
  // The last string of the area is the record's digest: 32 digits and the NUL.
  uint64_t md5_at = v.records[0].offset + Boot_image::read_le(&image[v.records[0].offset + 80], 8);
  EXPECT_EQ(r[2].last, 0x80000 + md5_at + 32);
  EXPECT_EQ(joined(check_image_binaries(image)), "");
}

// What `inspect --json` says an image would place where: the loader's own ranges, and each
// binary's entry and loadable segments (type 1 with memory) as its program headers state them,
// read here by the ELF format's field offsets; movable when a PT_DYNAMIC (2) header is there.
TEST(KernelCheck, PlacementOfABuiltImage)
{
  auto loadable = [](const std::vector<uint8_t> &f) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (unsigned i = 0; i < Boot_image::read_le(&f[56], 2); ++i) {
      const uint8_t *ph = &f[Boot_image::read_le(&f[32], 8) + i * 56];
      if (Boot_image::read_le(ph, 4) == 1 && Boot_image::read_le(ph + 40, 8))
        out.push_back({Boot_image::read_le(ph + 24, 8), Boot_image::read_le(ph + 24, 8) + Boot_image::read_le(ph + 40, 8) - 1});
    }
    return out;
  };
  std::vector<uint8_t> kernel = read_fixture("kernel.elf"), tessel = read_fixture("tessel.elf");
  std::vector<uint8_t> fixed = kernel, broken = tessel;
  // fixed: its PT_DYNAMIC header made a loadable one without memory, which places nothing.
  for (unsigned i = 0; i < Boot_image::read_le(&fixed[56], 2); ++i)
    if (Boot_image::read_le(&fixed[phdr_table + i * phdr_size], 4) == 2) {
      put_phdr(fixed, i, ph_type, 4, 1);
      put_phdr(fixed, i, ph_filesz, 8, 0);
      put_phdr(fixed, i, ph_memsz, 8, 0);
    }
  put_le(broken, 32, 8, broken.size() - 8);   // program headers past the end
  Image_spec plan;
  plan.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf", kernel, {}});
  plan.modules.push_back({Boot_image::Kind_tessel, "tessel.elf", "tessel.elf", tessel, {}});
  plan.modules.push_back({Boot_image::Kind_roottask, "fixed.elf", "fixed.elf", fixed, {}});
  plan.modules.push_back({Boot_image::Kind_other, "broken.elf", "broken.elf", broken, {}});
  plan.modules.push_back({Boot_image::Kind_roottask, "broken.elf", "broken.elf", broken, {}});
  std::vector<uint8_t> stub = pe_stub::make();
  put_le(stub, 8, 8, 0x80000);   // text_offset
  std::vector<uint8_t> image = build_image(stub, plan);
  Image_view v;
  std::vector<std::string> faults;
  ASSERT_TRUE(read_image(image, v, faults));
  nlohmann::json j = placement_json(image, v);

  ASSERT_EQ(j["loader_ranges"].size(), 3u);
  EXPECT_EQ(j["loader_ranges"][0]["first"], 0u);
  EXPECT_EQ(j["loader_ranges"][0]["last"], 0xFFFu);
  EXPECT_EQ(j["loader_ranges"][1]["first"], 0x80000u);
  // The kernel, root pager and root tasks in record order; the plain module has no entry.
  const struct { const char *name; const std::vector<uint8_t> *file; bool movable; } want[] = {
    {"kernel.elf", &kernel, true}, {"tessel.elf", &tessel, false}, {"fixed.elf", &fixed, false}};
  ASSERT_EQ(j["binaries"].size(), 4u);
  for (unsigned n = 0; n < 3; ++n) {
    const nlohmann::json &b = j["binaries"][n];
    SCOPED_TRACE(want[n].name);
    EXPECT_EQ(b["name"], want[n].name);
    EXPECT_EQ(b["movable"], want[n].movable);
    EXPECT_EQ(b["entry"], Boot_image::read_le(&(*want[n].file)[24], 8));
    std::vector<std::pair<uint64_t, uint64_t>> segments;
    for (const nlohmann::json &s : b["segments"])
      segments.push_back({s["first"], s["last"]});
    EXPECT_EQ(segments, loadable(*want[n].file));
    EXPECT_FALSE(segments.empty());
  }
  EXPECT_EQ(j["binaries"][3]["error"], "invalid binary");
  EXPECT_FALSE(j["binaries"][3].contains("segments"));
}

// The kernel kit: a kernel built with the C kit (the template) and one built with the assembly
// macros pass every check, and with the same banner their two records are the same bytes: the
// page the loader's fields, the strings at the kit's offset and the descriptor slots.
TEST(KernelKit, BothKitsDeclareTheSameSoundRecords)
{
  struct Built
  {
    std::vector<uint8_t> file;
    std::vector<uint8_t> kip, kopts;
  };
  auto load = [](const char *name) {
    Built b{read_fixture(name), {}, {}};
    for (unsigned i = 0; i < Boot_image::read_le(&b.file[56], 2); ++i) {
      const uint8_t *ph = &b.file[phdr_table + i * phdr_size];
      uint32_t type = uint32_t(Boot_image::read_le(ph, 4));
      uint64_t off = Boot_image::read_le(ph + 8, 8), size = Boot_image::read_le(ph + 32, 8);
      if (type == 0x10)
        b.kip.assign(b.file.begin() + off, b.file.begin() + off + size);
      if (type == 0x11)
        b.kopts.assign(b.file.begin() + off, b.file.begin() + off + size);
    }
    return b;
  };
  Built c = load("kit_c_kernel.elf"), a = load("kit_asm_kernel.elf");
  for (const Built *b : {&c, &a}) {
    EXPECT_EQ(joined(check(Boot_image::Kind_kernel, b->file)), "");
    ASSERT_EQ(b->kip.size(), 4096u);
    ASSERT_EQ(b->kopts.size(), 192u);
    EXPECT_EQ(Boot_image::read_le(&b->kip[0], 4), uint64_t(KIP_MAGIC));
    EXPECT_EQ(b->kip[KIP_OFFSET_VERSION_STRINGS] * 16u, 0x300u);
    EXPECT_EQ(Boot_image::read_le(&b->kip[KIP_OFFSET_MEM_INFO], 8), 0x400ull << 32 | 192);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b->kip[0x300]), 17), std::string("template kernel\0\0", 17));
  }
  EXPECT_EQ(c.kip, a.kip);
  EXPECT_EQ(c.kopts, a.kopts);
}

// A movable kit kernel whose dynamic segment lists relocations is refused with the tables, the
// sizes and the fix, unless it says that its start code applies them; the same kernel fixed at
// its address has none to apply.  The root pager and the root task are started by the kernel,
// which may relocate them: not refused.
TEST(KernelCheck, MovableBinariesNeedNoRelocationsNobodyApplies)
{
  // ELF64: e_phoff at 32, e_phnum at 56; a program header's p_type at 0, p_offset at 8; a
  // dynamic entry is d_tag, d_val (8 bytes each); DT_NULL 0 ends the table, DT_RELASZ is 8.
  auto relasz_behind_the_end = [](std::vector<uint8_t> &f) {
    uint64_t const phoff = Boot_image::read_le(&f[32], 8), phnum = Boot_image::read_le(&f[56], 2);
    for (uint64_t i = 0; i < phnum; ++i)
      if (Boot_image::read_le(&f[phoff + i * phdr_size], 4) == 2) {
        uint64_t const dynamic = Boot_image::read_le(&f[phoff + i * phdr_size + 8], 8);
        put_le(f, dynamic + 16, 8, 0);
        put_le(f, dynamic + 32, 8, 8);
        put_le(f, dynamic + 40, 8, 24);
        return;
      }
    ADD_FAILURE() << "no dynamic segment";
  };
  struct Case
  {
    const char *fixture;
    unsigned kind;
    const char *found;   // "": no fault
    std::function<void(std::vector<uint8_t> &)> damage = nullptr;
  } const cases[] = {
      // Three R_AARCH64_RELATIVE entries of 24 bytes (Elf64_Rela).
      {"kit_reloc_kernel.elf", Boot_image::Kind_kernel, "found DT_RELA of 72 bytes; fix: "},
      {"kit_reloc_kernel.elf", Boot_image::Kind_roottask, ""},
      {"kit_reloc_self_kernel.elf", Boot_image::Kind_kernel, ""},
      {"kit_reloc_fixed_kernel.elf", Boot_image::Kind_kernel, ""},
      {"kit_c_kernel.elf", Boot_image::Kind_kernel, ""},
      // The table ends at its second entry: a relocation table's size behind it is not read.
      {"kit_c_kernel.elf", Boot_image::Kind_kernel, "", relasz_behind_the_end},
  };
  for (Case const &c : cases) {
    std::vector<uint8_t> file = read_fixture(c.fixture);
    if (c.damage)
      c.damage(file);
    std::vector<std::string> f = check(c.kind, file);
    if (!*c.found) {
      EXPECT_EQ(joined(f), "") << c.fixture;
      continue;
    }
    ASSERT_EQ(f.size(), 1u) << joined(f);
    EXPECT_EQ(f[0].rfind("kernel 'k.elf': dynamic relocations: expected none", 0), 0u) << f[0];
    EXPECT_NE(f[0].find(c.found), std::string::npos) << f[0];
    EXPECT_NE(f[0].find("wz_relocates_itself"), std::string::npos) << f[0];
    EXPECT_NE(f[0].find("-fno-pie -no-pie -static"), std::string::npos) << f[0];
    EXPECT_NE(f[0].find("(see docs/kernel-contract.md#elf-files)"), std::string::npos) << f[0];
  }
}

// Binaries one behind the other, as the loader reserves them (kernel, root pager, root task):
// one it cannot move over one reserved before it stops the boot ("region overlap"), also over a
// movable one at its linked place, where the loader leaves it when RAM holds that place; a
// movable one that the loader moves (it overlaps a range of the loader's or a binary before it)
// leaves its linked place free.  The kernel is the fixture (movable, at 0x40000000); the others
// are made here, with a dynamic segment (type 2 with memory) when movable.
TEST(KernelCheck, BinariesOneBehindTheOther)
{
  auto binary = [](uint64_t at, uint64_t size, bool movable) {
    std::vector<Test_phdr> phdrs = {{1, 5, 0x1000, at, size, size, 0x1000}};
    if (movable)
      phdrs.push_back({2, 6, 0x1000, at, 0x10, 0x10, 8});
    return make_elf(phdrs, 0x1000 + size, at);
  };
  struct Case
  {
    const char *what;
    uint64_t tessel_at, tessel_size;
    bool tessel_movable;
    uint64_t roottask_at;
    const char *fault;  // part of the one overlap fault expected; null: none
  } const cases[] = {
    {"the root task behind the root pager", 0x40100000, 0x2000, false, 0x40102000, nullptr},
    {"the root task over the root pager's last page", 0x40100000, 0x2000, false, 0x40101000,
     "root task 'roottask.elf': loadable segment [0x40101000, 0x401010ff]: expected segments clear of those of the "
     "binaries reserved before it"},
    {"the root task behind the kernel", 0x40100000, 0x2000, false, 0x40004380, nullptr},
    {"the root task over the kernel, which stays there", 0x40100000, 0x2000, false, 0x40004000,
     "found it over kernel 'kernel.elf''s segment [0x40001000, 0x4000437f] at its linked place"},
    {"the root task where a movable root pager is linked", 0x40100000, 0x2000, true, 0x40101000,
     "found it over root pager 'tessel.elf''s segment [0x40100000, 0x40101fff] at its linked place"},
    {"the root task where a movable root pager over the kernel was linked", 0x40004000, 0x2000, true, 0x40005000,
     nullptr},
    {"the root task where a movable root pager over the loader was linked", 0x7f000, 0x2000, true, 0x7f000, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Image_spec plan;
    plan.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf", read_fixture("kernel.elf"), {}});
    plan.modules.push_back({Boot_image::Kind_tessel, "tessel.elf", "tessel.elf",
                            binary(c.tessel_at, c.tessel_size, c.tessel_movable), {}});
    plan.modules.push_back({Boot_image::Kind_roottask, "roottask.elf", "roottask.elf", binary(c.roottask_at, 0x100, false), {}});
    std::vector<std::string> overlaps;
    for (const std::string &f : check_image_binaries(build_image(pe_stub::make(), plan)))
      if (f.find("reserved before it") != std::string::npos)
        overlaps.push_back(f);
    if (!c.fault) {
      EXPECT_EQ(joined(overlaps), "");
      continue;
    }
    ASSERT_EQ(overlaps.size(), 1u) << joined(overlaps);
    EXPECT_NE(overlaps[0].find(c.fault), std::string::npos) << overlaps[0];
    EXPECT_NE(overlaps[0].find("(the boot stops with \"region overlap\")"), std::string::npos) << overlaps[0];
  }
}
