// 16550 driver: polled transmit and receive.  Transmit writes a byte whenever LSR.THRE says the
// device has room for one: on the mini UART that is while its transmit FIFO is not full, so
// the FIFO fills; the wait for an empty transmitter (TEMT) is flush's.  The loader runs with
// interrupts masked, so transmit leaves the interrupt enables alone.
#include "uart_16550.h"

void Uart_16550::wait_lsr(uint8_t bit, unsigned long reads)
{
  for (unsigned long n = 0; n < reads; ++n)
    if (regs->read8(LSR) & bit) return;
}

bool Uart_16550::start(const Register_block *r)
{
  regs = r;
  regs->write8(IER, ier_init);
  regs->write8(MCR, mcr_extra | MCR_DTR | MCR_RTS);
  regs->write8(FCR, fcr_extra | FCR_ENABLE);
  regs->write8(LCR, LCR_8N1);
  // Reading these clears pending modem-status, interrupt, receive and line-status conditions.
  regs->read8(MSR);
  regs->read8(IIR);
  regs->read8(RBR);
  regs->read8(LSR);
  // Drop what the receiver still holds; the bound keeps a babbling line from stopping the boot.
  for (unsigned long n = long_wait_reads - 1; (regs->read8(LSR) & LSR_DR) && n; --n)
    regs->read8(RBR);
  return true;
}

bool Uart_16550::change_mode(unsigned mode, unsigned baud)
{
  uint8_t lcr = regs->read8(LCR);
  // A baud of 0 leaves the divisor as it is, as base_baud 0 does.
  if (baud != keep_value && base_baud && baud) {
    uint64_t d = base_baud / baud;
    regs->write8(LCR, lcr | LCR_DLAB);
    regs->write8(DLL, d & 0xFF);
    regs->write8(DLM, (d >> 8) & 0xFF);
    regs->write8(LCR, lcr);
  }
  if (mode != keep_value) regs->write8(LCR, mode & 0x7F);
  return true;
}

void Uart_16550::shutdown()
{
  regs->write8(MCR, MCR_RTS | MCR_OUT1);
  regs->write8(FCR, 0);
  regs->write8(LCR, 0);
  regs->write8(IER, 0);
}

bool Uart_16550::char_avail()
{
  return regs->read8(LSR) & LSR_DR;
}

int Uart_16550::get_char(bool blocking)
{
  if (!blocking && !char_avail()) return -1;
  uint8_t ier = regs->read8(IER);
  regs->write8(IER, ier & ~IER_ENABLES);
  while (!char_avail())
    ;
  uint8_t c = regs->read8(RBR);
  regs->write8(IER, ier);
  return c;
}

int Uart_16550::write(const char *s, unsigned long count, bool blocking)
{
  for (unsigned long i = 0; i < count; ++i) {
    if (!(regs->read8(LSR) & LSR_THRE)) {
      if (!blocking) return int(i);
      // The read above counts towards the bound.
      wait_lsr(LSR_THRE, short_wait_reads - 1);
    }
    regs->write8(THR, uint8_t(s[i]));
  }
  return int(count);
}

void Uart_16550::flush()
{
  wait_lsr(LSR_TEMT, long_wait_reads);
}

bool Uart_16550::enable_rx_irq(bool enable)
{
  uint8_t old = regs->read8(IER);
  regs->write8(IER, enable ? (old | IER_RDI) : (old & ~IER_RDI));
  return old & IER_RDI;
}
