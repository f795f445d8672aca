// The platforms of this loader, in the order selection tries them.  Under the UEFI entry the
// UEFI platform comes first and takes every machine whose firmware tables do not describe a
// Raspberry Pi; it refuses under the raw entry.  Then the Raspberry Pi 5 and the Raspberry
// Pi 3/4, whose two probes are complementary (each says so where it is written), so their
// order does not change the choice.
#include "platform.h"
#include "platform_rpi.h"
#include "platform_rpi5.h"
#include "platform_uefi.h"

namespace {
Platform_uefi uefi_platform;
Platform_rpi5 rpi5_platform;
Platform_rpi rpi_platform;
} // namespace

Platform_arm *const platform_table[] = {&uefi_platform, &rpi5_platform, &rpi_platform};
const unsigned platform_table_size = sizeof(platform_table) / sizeof(platform_table[0]);
