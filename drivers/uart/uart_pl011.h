#pragma once
// Driver of the ARM PrimeCell PL011 (the Raspberry Pi 5 console), reached through 32-bit
// accesses of a register block whose register numbers are byte offsets.
#include <stdint.h>
#include "uart.h"

class Uart_pl011 : public Uart
{
public:
  // Register offsets (PL011 TRM 3.2).
  enum : unsigned long
  {
    DR = 0x00,     // data; reads carry the receive error flags in bits 8-11
    ECR = 0x04,    // RSR/ECR: any write clears the receive errors
    FR = 0x18,     // flags
    IBRD = 0x24,   // integer baud divisor
    FBRD = 0x28,   // fractional baud divisor (6 bits)
    LCR_H = 0x2C,  // line control
    CR = 0x30,     // control
    IMSC = 0x38,   // interrupt mask
    ICR = 0x44,    // interrupt clear
  };
  enum : uint32_t
  {
    FR_BUSY = 0x08,
    FR_RXFE = 0x10,  // receive FIFO empty
    FR_TXFF = 0x20,  // transmit FIFO full
    CR_UARTEN = 0x001,
    CR_TXE = 0x100,
    CR_RXE = 0x200,
    LCR_H_WLEN8 = 0x60,
    LCR_H_FEN = 0x10,
    IMSC_RXIM = 0x10,
    IMSC_RTIM = 0x40,
  };

  // The UART reference clock in Hz; 0 keeps the baud rate the firmware set.
  uint32_t freq;

  explicit Uart_pl011(uint32_t freq) : freq(freq) {}

  bool start(const Register_block *regs) override;
  void shutdown() override;
  bool change_mode(unsigned mode, unsigned baud) override;
  int get_char(bool blocking) override;
  bool char_avail() override;
  int write(const char *s, unsigned long count, bool blocking) override;
  bool enable_rx_irq(bool enable) override;
  void flush() override;

private:
  void set_divisor(unsigned baud);
  void wait_tx_idle();
  void wait_tx_space(unsigned long reads);
};
