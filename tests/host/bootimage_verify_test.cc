// inspect and verify on damaged images: each fault named, the firmware's fields, the loader part,
// and every image the loader refuses refused by verify too.
#include "bootimage_test_support.h"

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
  Test_platform_scope scope;
  Fresh_region_lists lists;
  Keep_header keep;
  struct Keep_flag
  {
    bool saved = image_loaded_by_firmware;
    ~Keep_flag() { image_loaded_by_firmware = saved; }
  } keep_flag;
  image_loaded_by_firmware = true;
  const uint64_t base = uint64_t(img.data());
  bool stopped = false;
  testing::internal::CaptureStdout();
  try {
    const uint64_t own_end = base + pe_stub::loader_end;  // the link's end of the stand-in loader
    init_modules_infos(&img[pe_stub::info_offset], base, pe_image_end(img.data()), own_end);
    regions_list.add(Region(base, own_end - 1, ".bootstrap", Region::Boot));
    scope.platform.reserve();
    scope.platform.refuse_undecodable();  // as the modules begin to move
    if (scope.platform.find_module(Boot_image::Kind_kernel, 0) < 0) {
      printf("No kernel module available\n");
      stopped = true;
    }
  } catch (const Rebooted &) {
    stopped = true;
  }
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  return stopped ? out : "";
}

} // namespace

// Kinds swapped between the kernel and the root task leave the metadata sound; verify refuses
// the image for the binaries: the "kernel" has no kernel info page.
TEST(BootimageVerify, SwappedKindsAreRefusedByTheBinaryChecks)
{
  auto image_with = [](unsigned kernel_kind, unsigned roottask_kind) {
    Image_spec plan;
    plan.modules.push_back({kernel_kind, "kernel.elf", "kernel.elf", read_fixture("kernel.elf"), {}});
    plan.modules.push_back({roottask_kind, "roottask.elf", "roottask.elf", read_fixture("tessel.elf"), {}});
    return build_image(pe_stub::make(), plan);
  };
  const std::vector<uint8_t> right = image_with(Boot_image::Kind_kernel, Boot_image::Kind_roottask);
  EXPECT_EQ(check_image_binaries(right), std::vector<std::string>{});
  const std::vector<uint8_t> swapped = image_with(Boot_image::Kind_roottask, Boot_image::Kind_kernel);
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
