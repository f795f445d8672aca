#pragma once
// The Raspberry Pi 5 (BCM2712, Cortex-A76): RAM and the secondary CPUs' release address from
// the device tree the firmware hands over, the PL011 debug UART as console, reset by PSCI.
#include <stdint.h>
#include "boot_modules.h"
#include "dt.h"
#include "fdt_module.h"
#include "platform.h"

class Platform_rpi5 : public Platform_arm, public Boot_modules_image_mode
{
public:
  Fdt_module fdt_module{dt};
  Dt dt;

  void init() override;
  void collect_ram() override;
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override;
  [[noreturn]] void reboot() override;
  void attach_dt(Internal_module_list &modules) override;
  // Under UEFI: the memory the firmware uses, which it keeps while the kernel runs.
  void reserve_platform_regions() override;
  void fill_kernel_options(Kernel_options *options) override;
  // The frame buffer the firmware describes in the device tree (a simple-framebuffer node);
  // under UEFI none (the firmware's console shows the log).
  bool find_framebuffer(Framebuffer &fb) override;

  // The device tree address the raw entry received; under the UEFI entry the tree of the
  // firmware's configuration table (0 when it has none).
  virtual uint64_t boot_dt_address();
};
