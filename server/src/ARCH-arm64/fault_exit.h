#pragma once
// How the raw path ends when the console and the platform cannot be used: before the image is
// relocated, before a platform made its UART the console, and inside the exception report.
// The board is known from the core alone (its MIDR), so the way out needs no platform object,
// no static initialiser and no pointer the relocation has to fix: the board's UART written
// bare (bare_uart.h) for a one-line reason, then its reset after a short bounded wait.
#include <stdint.h>

#include "bare_uart.h"

struct Fault_exit
{
  enum Reset : uint32_t
  {
    no_reset,     // nothing known: the core stops after the line
    pm_watchdog,  // the BCM283x/BCM2711 power-management watchdog at reset_base
    psci_smc,     // PSCI SYSTEM_RESET through the secure monitor
    psci_hvc,     // the same through the hypervisor
  };
  Bare_uart uart = Bare_uart::none;
  uint64_t uart_base = 0;
  Reset reset = no_reset;
  uint64_t reset_base = 0;
};

// The board's way out by the core's masked MIDR: each board file answers for its own boards
// (false: not one of them).
bool rpi_fault_exit(uint64_t midr, Fault_exit &exit);
bool rpi5_fault_exit(uint64_t midr, Fault_exit &exit);

// The way out of the board this core belongs to (nothing known: no UART, no reset).  Needs no
// relocation.
Fault_exit fault_exit_for_core();
// The same, or for a core no board file knows the console and PSCI conduit the firmware's
// device tree (boot_args[0]) names: /chosen's stdout-path (a PL011, or a 16550 with registers
// 4 bytes apart) and /psci's method.  Only once the image is relocated.
Fault_exit fault_exit_from_firmware();

// Sends line to the board's UART (nothing when it has none known).
void fault_exit_line(Fault_exit const &exit, const char *line);

// Waits until the UART has sent the line and a short while more (bounded, about
// fault_exit_wait_ms on the core's counter), then resets the board; stops the core for good
// when it knows no reset or the reset does not happen.
[[noreturn]] void fault_exit_reset(Fault_exit const &exit);

constexpr unsigned fault_exit_wait_ms = 2000;

// What a boot that stops before any console exists leaves on the firmware's UART.
constexpr char stopped_without_console[] = "\nThe boot stopped before a console existed: resetting\n";
