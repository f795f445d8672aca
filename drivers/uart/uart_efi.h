#pragma once
// The UEFI firmware's text console as a UART: key input through the console input protocol,
// output through the console output protocol of the firmware's system table (handed over by
// efi.init).  Usable only while the boot services exist.
#include <efi.h>
#include <stdint.h>

#include "uart.h"

class Uart_efi : public Uart
{
public:
  // A character read from the firmware and not yet handed out; 0: none.
  uint16_t pending = 0;
  // Where the output stands in an escape sequence, which the firmware's text console would
  // show as its bytes ("?[1m") and which is left out: none, behind ESC, inside ESC '['.
  enum class Escape : uint8_t { None, Esc, Csi } escape = Escape::None;
  // The firmware's system table, whose ConIn and ConOut the console uses.
  EFI_SYSTEM_TABLE *firmware = nullptr;

  bool start(const Register_block *) override { return true; }
  void shutdown() override {}
  bool change_mode(unsigned, unsigned) override { return true; }
  int get_char(bool blocking) override;
  bool char_avail() override;
  int write(const char *s, unsigned long count, bool blocking) override;
  bool enable_rx_irq(bool) override { return false; }
};

// The loader's UEFI console driver, registered as the console by efi.init.
extern Uart_efi efi_console;
