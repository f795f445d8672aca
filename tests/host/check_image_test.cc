// scripts/check-image.sh, the link-time check of the loader image, on small objects assembled
// by the cross toolchain: FP/SIMD register use in the loader's own code is refused and named,
// while integer code whose disassembly merely reads like an FP/SIMD register passes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Check_result
{
  int status;
  std::string err;
};

// Assembles source as one function "routine" (plus whatever it defines), links it into a
// static ELF and runs the check over the ELF and the object.
Check_result check_routine(std::string const &source)
{
  std::string dir_template = (fs::temp_directory_path() / "check-image-test-XXXXXX").string();
  fs::path dir = mkdtemp(dir_template.data());
  std::ofstream(dir / "t.S") << "  .text\n  .globl routine\n  .type routine, %function\n"
                                "routine:\n" << source << "\n  ret\n";
  std::string const cross = CROSS_PREFIX;
  std::string const d = dir.string();
  std::string cmd = cross + "gcc -c " + d + "/t.S -o " + d + "/t.o && " + cross + "ld -e routine -o " +
                    d + "/t.elf " + d + "/t.o && " SOURCE_DIR "/scripts/check-image.sh " + d +
                    "/t.elf " + cross + " " + d + "/t.o 2>" + d + "/err";
  int st = system(cmd.c_str());
  std::ifstream in(dir / "err");
  Check_result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, std::string(std::istreambuf_iterator<char>(in), {})};
  fs::remove_all(dir);
  return r;
}

} // namespace

TEST(CheckImage, FpSimdRegisterUseIsRefusedAndNamedWhatOnlyReadsLikeItPasses)
{
  struct Case
  {
    const char *what;
    const char *source;
    bool refused;
  } const cases[] = {
      {"scalar double move", "  fmov d0, x0", true},
      {"vector add", "  add v1.16b, v2.16b, v3.16b", true},
      {"element insert", "  mov v0.d[0], x1", true},
      {"vector list load", "  ld1 {v0.16b}, [x0]", true},
      {"quad store", "  str q0, [x0]", true},
      {"single load", "  ldr s31, [x0, #4]", true},
      {"half load", "  ldr h7, [x0]", true},
      {"byte store", "  str b1, [x0]", true},
      {"pair of doubles", "  stp d8, d9, [sp, #-16]!", true},
      {"control register", "  mrs x0, fpcr", true},
      {"status register", "  msr fpsr, x0", true},
      {"conversion", "  scvtf d0, x0", true},
      {"plain integer code", "  add x0, x1, x2\n  ldp x3, x4, [x0], #16", false},
      // The branch target at offset 0xd8 is printed "d8 <routine+0xd8>".
      {"branch to an address that reads like a register", "  b 1f\n  .skip 0xd4\n1:", false},
      {"conditional branch likewise", "  cmp x0, #1\n  b.cs 1f\n  .skip 0xb4\n1:", false},
      {"call of a function named like a register", "  bl d0\n  .globl d0\nd0:", false},
      {"implementation-defined system register", "  msr s3_3_c15_c0_0, x0", false},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    Check_result r = check_routine(c.source);
    if (c.refused) {
      EXPECT_EQ(1, r.status);
      EXPECT_NE(std::string::npos, r.err.find("FP/SIMD registers used")) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("\nroutine: ")) << r.err;
    } else {
      EXPECT_EQ(0, r.status) << r.err;
    }
  }
}
