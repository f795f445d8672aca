// The ARM64 kernel configuration: the exception level the kernel asks for, the boot
// processor's identification registers in the kernel info page, the EL2 check.
#include <gtest/gtest.h>
#include <string.h>
#include <string>

#include "elf_image.h"
#include "kip.h"
#include "mapped_ram.h"
#include "sysregs_fake.h"
#include "test_platform.h"

namespace {

struct Page
{
  alignas(4096) uint8_t bytes[4096];
  wz_kernel_info_t *kip() { return reinterpret_cast<wz_kernel_info_t *>(bytes); }
  // strings: the version strings with their NULs, the final empty string included.
  explicit Page(std::string const &strings)
  {
    memset(bytes, 0xC3, sizeof(bytes));
    kip()->offset_version_strings = 0x40;
    memcpy(bytes + 0x400, strings.data(), strings.size());
  }
  uint64_t at(unsigned off) const { uint64_t v; memcpy(&v, bytes + off, 8); return v; }
};

std::string strings(std::initializer_list<const char *> list)
{
  std::string s;
  for (const char *e : list)
    s += std::string(e) + '\0';
  return s + '\0';
}

struct Kernel_config : testing::Test
{
  Test_platform_scope scope;
  Test_platform &platform = scope.platform;
  void SetUp() override
  {
    for (unsigned i = 0; i < unsigned(Sysreg::Count); ++i)
      fake_sysregs[i] = 0x1000000000000000ull * (i % 15) + 0x0101010101ull * (i + 1);
    fake_sysreg(Sysreg::CurrentEL) = 0x8;
  }
  void TearDown() override { memset(fake_sysregs, 0, sizeof(fake_sysregs)); }
};

TEST_F(Kernel_config, Kernel_type_from_the_feature_strings)
{
  struct Case
  {
    std::string strings;
    EL_Support type;
  } const cases[] = {
    {strings({"Dromel", "arm:hyp"}), EL_Support::EL2},
    {strings({"Dromel", "abiver:3", "mapdb", "arm:hyp"}), EL_Support::EL2},
    {strings({"arm:hyp"}), EL_Support::EL1},              // the version string is skipped
    {strings({"Dromel", "arm:hypx"}), EL_Support::EL1},
    {strings({"Dromel", "arm:hy"}), EL_Support::EL1},
    {strings({"Dromel", "abiver:3"}), EL_Support::EL1},
    {strings({"Dromel"}) + "arm:hyp", EL_Support::EL1},   // behind the empty string
  };
  for (Case const &c : cases) {
    Page p(c.strings);
    platform.kernel_type = EL_Support::Unknown;
    platform.detect_kernel_type(p.kip());
    EXPECT_EQ(platform.kernel_type, c.type) << c.strings;
  }
}

// The strings are read only inside the page: a page with nothing mapped behind it whose last
// string runs to its end must not be read past.
TEST_F(Kernel_config, Feature_strings_are_read_only_inside_the_page)
{
  Mapped_ram ram(0x52000000, 4096);   // nothing mapped behind the page
  auto *kip = reinterpret_cast<wz_kernel_info_t *>(ram.ptr());
  auto page_with = [&](std::string const &tail) {
    memset(ram.ptr(), 'a', 4096);
    kip->offset_version_strings = 0x40;
    std::string s = strings({"Dromel", "abiver:3"});
    s.pop_back();   // no empty string: the tail follows
    memcpy(ram.ptr() + 0x400, s.data(), s.size());
    memcpy(ram.ptr() + 4096 - tail.size(), tail.data(), tail.size());
  };
  struct Case
  {
    const char *what;
    std::string tail;   // the page's last bytes; 'a' up to them from the strings on
    EL_Support type;
  } const cases[] = {
    {"last string unterminated", "", EL_Support::EL1},
    {"arm:hyp ending with the page's last byte", std::string("\0arm:hyp", 9), EL_Support::EL2},
    {"arm:hyp without its NUL", std::string("\0arm:hyp", 8), EL_Support::EL1},
  };
  for (Case const &c : cases) {
    page_with(c.tail);
    platform.kernel_type = EL_Support::Unknown;
    platform.detect_kernel_type(kip);
    EXPECT_EQ(platform.kernel_type, c.type) << c.what;
  }
  // Strings starting at the page's end (offset 0xFF0 with a version string of 16 bytes).
  memset(ram.ptr(), 0, 4096);
  kip->offset_version_strings = 0xFF;
  memset(ram.ptr() + 0xFF0, 'v', 15);
  platform.detect_kernel_type(kip);
  EXPECT_EQ(platform.kernel_type, EL_Support::EL1);
}

TEST_F(Kernel_config, Identification_registers_at_their_offsets_other_slots_untouched)
{
  struct Slot
  {
    unsigned offset;
    Sysreg reg;
  } const slots[] = {
    {0x1F8, Sysreg::MIDR_EL1}, {0x200, Sysreg::MPIDR_EL1}, {0x208, Sysreg::REVIDR_EL1},
    {0x210, Sysreg::ID_PFR0_EL1}, {0x218, Sysreg::ID_PFR1_EL1}, {0x228, Sysreg::ID_DFR0_EL1},
    {0x230, Sysreg::ID_AFR0_EL1}, {0x238, Sysreg::ID_MMFR0_EL1}, {0x240, Sysreg::ID_MMFR1_EL1},
    {0x248, Sysreg::ID_MMFR2_EL1}, {0x250, Sysreg::ID_MMFR3_EL1}, {0x258, Sysreg::ID_ISAR0_EL1},
    {0x260, Sysreg::ID_ISAR1_EL1}, {0x268, Sysreg::ID_ISAR2_EL1}, {0x270, Sysreg::ID_ISAR3_EL1},
    {0x278, Sysreg::ID_ISAR4_EL1}, {0x280, Sysreg::ID_ISAR5_EL1}, {0x288, Sysreg::ID_ISAR6_EL1},
    {0x2A8, Sysreg::ID_AA64DFR0_EL1}, {0x2B0, Sysreg::ID_AA64DFR1_EL1},
    {0x2B8, Sysreg::ID_AA64ISAR0_EL1}, {0x2C0, Sysreg::ID_AA64ISAR1_EL1},
    {0x2C8, Sysreg::ID_AA64ISAR2_EL1}, {0x2D0, Sysreg::ID_AA64MMFR0_EL1},
    {0x2D8, Sysreg::ID_AA64MMFR1_EL1}, {0x2E8, Sysreg::ID_AA64PFR0_EL1},
    {0x2F0, Sysreg::ID_AA64PFR1_EL1},
  };
  Page p(strings({"Dromel", "arm:hyp"}));
  Page before = p;
  capture_stdout([&] { platform.setup_kernel_config(p.kip()); });
  EXPECT_EQ(platform.kernel_type, EL_Support::EL2);
  for (Slot const &s : slots)
    EXPECT_EQ(p.at(s.offset), fake_sysreg(s.reg)) << std::hex << s.offset;
  for (unsigned off : {0x220u, 0x290u, 0x298u, 0x2A0u, 0x2E0u})
    EXPECT_EQ(p.at(off), 0xC3C3C3C3C3C3C3C3u) << std::hex << off;
  // Nothing outside the area changes.
  EXPECT_EQ(memcmp(p.bytes, before.bytes, 0x1F8), 0);
  EXPECT_EQ(memcmp(p.bytes + 0x2F8, before.bytes + 0x2F8, sizeof(p.bytes) - 0x2F8), 0);
}

TEST_F(Kernel_config, Exception_level_check)
{
  struct Case
  {
    bool hyp;
    uint64_t current_el;   // register value: level in bits 3-2
    bool refused;
  } const cases[] = {
    {true, 0x4, true}, {true, 0x0, true}, {true, 0x8, false}, {true, 0xC, false},
    {false, 0x4, false}, {false, 0x8, false},
  };
  for (Case const &c : cases) {
    Page p(c.hyp ? strings({"Dromel", "arm:hyp"}) : strings({"Dromel"}));
    fake_sysreg(Sysreg::CurrentEL) = c.current_el;
    if (c.refused)
      EXPECT_EQ(before_exit(run_to_exit([&] { platform.setup_kernel_config(p.kip()); })),
                "Kernel requires EL2 (virtualization) but running in EL1.");
    else
      EXPECT_EQ(capture_stdout([&] { platform.setup_kernel_config(p.kip()); }), "");
  }
}

} // namespace
