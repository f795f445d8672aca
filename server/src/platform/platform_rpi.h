#pragma once
// The Raspberry Pi 3 and 4 (BCM2837 with Cortex-A53, BCM2711 with Cortex-A72): RAM and board
// data from the VideoCore mailbox, the auxiliary mini UART as console, reset through the
// power-management watchdog.
#include <stdint.h>
#include "boot_modules.h"
#include "platform.h"
#include "pm_watchdog.h"

class Register_block;

class Platform_rpi : public Platform_arm, public Boot_modules_image_mode
{
public:
  // Physical base of the SoC peripherals, set by init.
  uint64_t periph_base = 0;

  void init() override;
  void collect_ram() override;
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override;
  // The secondary CPUs' spin page (".mpspin") and, under UEFI, the memory the firmware uses,
  // which it keeps while the kernel runs.
  void reserve_platform_regions() override;
  [[noreturn]] void reboot() override;
  // The VideoCore's frame buffer (request_rpi_framebuffer).
  bool find_framebuffer(Framebuffer &fb) override;

  // collect_ram with the mailbox (mbox_call, mailbox.h) reached through the register block
  // mailbox, whose base is the peripheral base: asks the firmware, adds the board's RAM and
  // prints the board.
  void collect_ram(Register_block const &mailbox);

  // Board revision codes as the VideoCore reports them.
  static const char *board_model_name(uint32_t code);
  static unsigned board_ram_mb(uint32_t code);
  static const char *board_soc_name(uint32_t code);
  // The "  Raspberry ..." lines describing the board.
  static void print_board(uint32_t code);
};

