// The raw path's way out by the core, or by the firmware's device tree for a core no board
// file knows (fault_exit.h).
#include "fault_exit.h"

#include "boot_args.h"
#include "dt.h"
#include "firmware_tables.h"
#include "sysregs.h"

Fault_exit fault_exit_for_core()
{
  Fault_exit exit;
  uint64_t const midr = masked_midr();
  if (!rpi_fault_exit(midr, exit))
    rpi5_fault_exit(midr, exit);
  return exit;
}

Fault_exit fault_exit_from_firmware()
{
  Fault_exit exit = fault_exit_for_core();
  if (exit.reset != Fault_exit::no_reset || !boot_args[0])
    return exit;
  Dt tree;
  tree.init(reinterpret_cast<const void *>(boot_args[0]));
  if (!tree.fdt)
    return exit;
  Serial_port const port = serial_from_dt(tree);
  if (port.kind == Serial_port::Pl011)
    exit.uart = Bare_uart::pl011, exit.uart_base = port.base;
  else if (port.kind == Serial_port::Ns16550 && port.reg_shift == 2)
    exit.uart = Bare_uart::mini_uart, exit.uart_base = port.base;
  switch (psci_from_dt(tree)) {
  case Psci_conduit::Smc: exit.reset = Fault_exit::psci_smc; break;
  case Psci_conduit::Hvc: exit.reset = Fault_exit::psci_hvc; break;
  case Psci_conduit::Unknown: break;
  }
  return exit;
}
