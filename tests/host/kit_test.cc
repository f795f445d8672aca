// The kernel kit's board arithmetic (kit/wz_board.h) against the boards' own values: PSCI
// CPU_ON targets from MPIDR_EL1 as real cores report it, and the reset paths' registers and
// values as the boards document them.
#include <gtest/gtest.h>
#include <vector>

#include "wz_board.h"

namespace {

// MPIDR_EL1 of the boot core (bit 31 reads one; MT, bit 24, says Aff0 numbers threads): the Pi
// 3's Cortex-A53 and the Pi 4's Cortex-A72 number cores in Aff0 (0x80000000 + n); the Pi 5's
// Cortex-A76 has MT set and numbers cores in Aff1 (0x81000000 + n << 8); QEMU's virt A76 has no
// MT; a made-up cluster with Aff2 and Aff3 set keeps them.
TEST(KitCores, CpuOnTargetsFromTheBootCoresMpidr)
{
  struct Case { uint64_t boot_mpidr; unsigned core; uint64_t target; } const cases[] = {
    {0x80000000, 1, 0x1},         {0x80000000, 3, 0x3},
    {0x81000000, 1, 0x100},       {0x81000000, 3, 0x300},
    {0x80000000, 2, 0x2},         // virt, Cortex-A76 without MT
    {0x81000001, 2, 0x201},       // MT: the boot core's thread kept in Aff0
    {0x1280A50000, 2, 0x1200A50002}, {0x1281A50100, 2, 0x1200A50200},
  };
  for (auto const &c : cases)
    EXPECT_EQ(wz_core_target(c.boot_mpidr, c.core), c.target) << std::hex << c.boot_mpidr << " core " << c.core;
}

// PM_WDOG (+0x24) gets the password 0x5A000000 with a time-out, then PM_RSTC (+0x1C) the
// password with WRCFG FULL_RESET (0x20); nothing else is written.  PSCI SYSTEM_RESET is
// function 0x84000009.
TEST(KitReset, WatchdogRegistersAndPsciFunction)
{
  std::vector<uint32_t> pm(0x40 / 4, 0);
  wz_watchdog_reset(pm.data());
  EXPECT_EQ(pm[0x24 / 4] & 0xFF000000u, 0x5A000000u);
  EXPECT_NE(pm[0x24 / 4] & 0xFFFFFu, 0u);
  EXPECT_EQ(pm[0x1C / 4], 0x5A000020u);
  for (unsigned i = 0; i < pm.size(); ++i) {
    if (i != 0x24 / 4 && i != 0x1C / 4) {
      EXPECT_EQ(pm[i], 0u) << i * 4;
    }
  }
  EXPECT_EQ(WZ_PSCI_SYSTEM_RESET, 0x84000009u);
}

} // namespace
