#pragma once
/* The kernel kit's board arithmetic (included by wz_kernel.h), plain C without assembly, so
 * that it is checked on the build machine against the boards' own values: the PSCI CPU_ON
 * target of a core from the boot core's MPIDR_EL1, the Raspberry Pi 3 and 4 watchdog's reset,
 * PSCI SYSTEM_RESET's function number. */
#include <stdint.h>

#define WZ_PSCI_SYSTEM_RESET 0x84000009u   /* PSCI 1.1 (Arm DEN 0022): SYSTEM_RESET */

/* The PSCI CPU_ON target (the affinity fields Aff3-Aff0 of an MPIDR_EL1) of core number core,
 * from the boot core's MPIDR_EL1: Aff3 and Aff2 as the boot core's, the number in Aff1 when the
 * MT bit (24) is set (Aff0, the thread, as the boot core's), else in Aff0. */
static inline uint64_t wz_core_target(uint64_t boot_mpidr, unsigned core)
{
  return boot_mpidr & (1ull << 24) ? (boot_mpidr & 0xFF00FF00FFull) | (uint64_t)core << 8
                                   : (boot_mpidr & 0xFF00FFFF00ull) | core;
}

/* The Raspberry Pi 3 and 4 power management watchdog's reset, its registers at pm (the
 * peripheral base + 0x100000). */
static inline void wz_watchdog_reset(volatile uint32_t *pm)
{
  pm[0x24 / 4] = 0x5A000000 | 10;   /* PM_WDOG: password, 10 ticks */
  pm[0x1C / 4] = 0x5A000020;        /* PM_RSTC: password, full reset */
}

