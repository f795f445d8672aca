#pragma once
// The power-management watchdog of the Raspberry Pi 3 and 4 (BCM2837, BCM2711), the boards' one
// way to reset: used by the platform's reboot and, with no platform or register block yet, by the
// raw path's early fault exit.
#include <stdint.h>

class Register_block;

// Power-management registers, byte offsets from the peripheral base; every write carries the
// password in bits 24-31.
enum : uint32_t
{
  pm_rstc = 0x10001C,
  pm_wdog = 0x100024,
  pm_password = 0x5A000000,
  pm_rstc_wrcfg_mask = 0x30,
  pm_rstc_full_reset = 0x20,
};
// Arms the watchdog with a short time-out and requests a full reset when it fires.
void pm_watchdog_reset(Register_block const &pm);
// The same on the registers at periph_base themselves, with no register block (the raw path's
// reset without a platform, fault_exit.h).
void pm_watchdog_reset_at(uint64_t periph_base);
