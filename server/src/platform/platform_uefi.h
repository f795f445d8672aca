#pragma once
// Any AArch64 machine under UEFI firmware whose tables do not describe a Raspberry Pi: RAM and
// the firmware's reserved ranges from its memory map, the firmware console while the firmware
// runs and then the serial port its device tree or ACPI tables name, the firmware's device tree
// handed on as ".fdt", and a kernel entered the way the raw entry enters it (boot services
// ended, interrupts masked, caches cleaned, MMU off, at the firmware's exception level).
#include <stdint.h>
#include "boot_modules.h"
#include "dt.h"
#include "fdt_module.h"
#include "firmware_tables.h"
#include "kernel_uart_fill.h"
#include "platform.h"

class Platform_uefi : public Platform_arm, public Boot_modules_image_mode
{
public:
  Dt dt;
  Fdt_module fdt_module{dt};
  // The machine's serial port (kind None when the tables name none) and how PSCI is reached.
  Serial_port serial;
  // The serial port as the kernel's UART record describes it (set with the record in init).
  Kernel_uart_values port{};
  Psci_conduit psci = Psci_conduit::Unknown;
  // Where serial and psci were found ("device tree", "ACPI"), for the log.
  const char *serial_source = nullptr;
  const char *psci_source = nullptr;

  // Only under the UEFI entry, and only when the firmware's tables do not describe a
  // Raspberry Pi (whose platforms take the board data from the board itself).
  bool probe() override;
  void init() override;
  void collect_ram() override;
  void reserve_platform_regions() override;
  Boot_modules_image_mode &modules() override { return *this; }
  void attach_dt(Internal_module_list &modules) override;
  void late_kip_setup(wz_kernel_info_t *kip, wzutil_wzmod_info *mbi) override;
  [[noreturn]] void start_kernel(uint64_t entry) override;
  [[noreturn]] void reboot() override;
  // "uefi-psci-smc" or "uefi-psci-hvc" by the conduit the tables named, else "uefi": a kernel
  // learns from it that it runs on a generic UEFI machine and how it resets the machine.
  const char *platform_name() override;
  // ResetSystem while the boot services run, else PSCI SYSTEM_RESET by the conduit the tables
  // named; returns when none of them reset the machine, with what to say before stopping.
  const char *reset();

  // Starts the serial port and makes it the console (after the firmware console is gone).
  void start_serial_console();

private:
  bool vbe_done = false;
};
