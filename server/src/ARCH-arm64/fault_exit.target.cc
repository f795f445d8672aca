// The raw path's way out without console or platform: its line and its reset (fault_exit.h).
// Nothing here may need the relocation: no virtual call, no pointer in data, no static object
// with a constructor.
#include "fault_exit.h"

#include "psci.h"
#include "counter_wait.h"
#include "pm_watchdog.h"

void fault_exit_line(Fault_exit const &exit, const char *line)
{
  bare_uart_write(exit.uart, exit.uart_base, line);
}

void fault_exit_reset(Fault_exit const &exit)
{
  bare_uart_drain(exit.uart, exit.uart_base);
  wait_ms(fault_exit_wait_ms);
  switch (exit.reset) {
  case Fault_exit::pm_watchdog:
    pm_watchdog_reset_at(exit.reset_base);
    break;
  case Fault_exit::psci_smc:
    psci_call(psci_system_reset);
    break;
  case Fault_exit::psci_hvc:
    psci_call_hvc(psci_system_reset);
    break;
  case Fault_exit::no_reset:
    break;
  }
  for (;;)
    asm volatile("wfe");
}
