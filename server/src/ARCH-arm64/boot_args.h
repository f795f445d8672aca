#pragma once
#include <stdint.h>
// The four argument registers x0-x3 as the raw entry received them (zero under the UEFI
// entry); boot_args[0] is the device tree address the firmware handed over.
extern uint64_t boot_args[4];
