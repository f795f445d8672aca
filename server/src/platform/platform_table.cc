// The platforms of this loader, in the order selection tries them.  The Raspberry Pi 5 comes
// first; the two probes are complementary (each says so where it is written), so the order
// does not change the choice.
#include "platform.h"
#include "platform_rpi.h"
#include "platform_rpi5.h"

namespace {
Platform_rpi5 rpi5_platform;
Platform_rpi rpi_platform;
} // namespace

Platform_arm *const platform_table[] = {&rpi5_platform, &rpi_platform};
const unsigned platform_table_size = sizeof(platform_table) / sizeof(platform_table[0]);
