// The Raspberry Pi 5 platform.  Board facts of the Raspberry Pi 5 live here and nowhere else.
#include "platform_rpi5.h"

#include <stdio.h>

#include "boot_args.h"
#include "console.h"
#include "cpu_boot.h"
#include "dt_framebuffer.h"
#include "efi_services.h"
#include "fault_exit.h"
#include "kernel_uart_fill.h"
#include "panic.h"
#include "psci.h"
#include "register_block.h"
#include "sysregs.h"
#include "uart_pl011.h"

namespace {

enum : uint64_t { debug_uart_base = 0x107D001000 };   // PL011
enum : uint16_t { debug_uart_irq = 153 };

// The console: the PL011 with the line settings the firmware left (no divisor is written).
Mmio_register_block console_regs;
Uart_pl011 console_uart(0);

} // namespace

// The Raspberry Pi 5 is the board with a Cortex-A76.  Platform_rpi::probe accepts exactly the
// other cores, so the two probes never both accept and the table's order does not matter.
bool Platform_rpi5::probe()
{
  return masked_midr() == midr_cortex_a76;
}

void Platform_rpi5::init()
{
  // The console is the port the kernel is told about: one value for both.
  Kernel_uart_values const port{debug_uart_base, 0, 0, debug_uart_irq, 0};
  set_kernel_uart(port);
  console_regs.base = to_virt(port.base_address);
  console_regs.shift = port.reg_shift;
  console_uart.freq = port.base_baud;
  console_uart.start(&console_regs);
  set_stdout_uart(&console_uart);
}

uint64_t Platform_rpi5::boot_dt_address()
{
  // Under UEFI the firmware's tree comes through the configuration table.
  if (efi.system_table)
    return reinterpret_cast<uintptr_t>(efi.fdt);
  return boot_args[0];
}

void Platform_rpi5::reserve_platform_regions()
{
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Kept_while_kernel_runs);
}

void Platform_rpi5::attach_dt(Internal_module_list &modules)
{
  dt.init(reinterpret_cast<const void *>(boot_dt_address()));
  if (dt.fdt)
    modules.push_front(&fdt_module);
}

bool Platform_rpi5::find_framebuffer(Framebuffer &fb)
{
  if (efi.system_table)
    return false;
  Dt tree;
  tree.init(reinterpret_cast<const void *>(boot_dt_address()));
  return framebuffer_from_dt(tree, fb);
}

void Platform_rpi5::collect_ram()
{
  dt.check_for_dt();
  dt.setup_memory();
}

void Platform_rpi5::fill_kernel_options(Kernel_options *options)
{
  if (dt.fdt) {
    uint64_t release = dt.cpu_release_addr();
    if (release != Dt::no_release_addr) {
      store_cpu_release_addr(options, release);
      return;
    }
  }
  Platform_arm::fill_kernel_options(options);
}

bool rpi5_fault_exit(uint64_t midr, Fault_exit &exit)
{
  if (midr != midr_cortex_a76)
    return false;
  exit = Fault_exit{Bare_uart::pl011, debug_uart_base, Fault_exit::psci_smc, 0};
  return true;
}

void Platform_rpi5::reboot()
{
  psci_call(psci_system_reset);
  // PSCI returned: nothing else resets this board.
  stop(psci_reset_returned);
}
