#pragma once
// Driver of 16550-compatible UARTs (on the Raspberry Pi 3 and 4 the auxiliary mini UART),
// reached through 8-bit accesses of a register block that spaces the registers.
#include <stdint.h>
#include "uart.h"

class Uart_16550 : public Uart
{
public:
  // Register numbers; DLL and DLM replace RBR/THR and IER while LCR.DLAB is set.
  enum : unsigned long
  {
    RBR = 0, THR = 0, DLL = 0,
    IER = 1, DLM = 1,
    IIR = 2, FCR = 2,
    LCR = 3,
    MCR = 4,
    LSR = 5,
    MSR = 6,
  };
  enum : uint8_t
  {
    IER_ENABLES = 0x0F,  // the four interrupt enables
    IER_RDI = 0x01,      // receive data interrupt
    FCR_ENABLE = 0x01,
    LCR_8N1 = 0x03,
    LCR_DLAB = 0x80,
    MCR_DTR = 0x01,
    MCR_RTS = 0x02,
    MCR_OUT1 = 0x04,
    LSR_DR = 0x01,       // data ready
    LSR_THRE = 0x20,     // transmit holding register empty
    LSR_TEMT = 0x40,     // transmitter empty
  };

  // change_mode's argument meaning "leave this setting as it is".
  static constexpr unsigned keep_value = 0x1000000;

  // Divisor numerator: divisor = base_baud / baud; 0 keeps the firmware's divisor.
  uint64_t base_baud;
  uint8_t mcr_extra;  // added to DTR | RTS in MCR at start
  uint8_t ier_init;   // IER at start
  uint8_t fcr_extra;  // added to the FIFO enable in FCR at start

  Uart_16550(uint64_t base_baud, uint8_t mcr_extra, uint8_t ier_init, uint8_t fcr_extra)
  : base_baud(base_baud), mcr_extra(mcr_extra), ier_init(ier_init), fcr_extra(fcr_extra) {}

  bool start(const Register_block *regs) override;
  void shutdown() override;
  bool change_mode(unsigned mode, unsigned baud) override;
  int get_char(bool blocking) override;
  bool char_avail() override;
  int write(const char *s, unsigned long count, bool blocking) override;
  bool enable_rx_irq(bool enable) override;
  void flush() override;

private:
  // Reads LSR until bit is set, at most reads times.
  void wait_lsr(uint8_t bit, unsigned long reads);
};
