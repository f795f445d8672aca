// PL011 driver: polled transmit and receive, no interrupts.  The FIFOs are on from start on, and
// transmit writes a byte whenever the transmit FIFO is not full; the wait for an idle
// transmitter is flush's.
#include "uart_pl011.h"

// The divisor is freq / (16 * baud) with 6 fraction bits, i.e. freq * 4 / baud, truncated.
// PL011 TRM 3.3.6: the divisor registers take effect on the next LCR_H write, which every
// caller does afterwards.  A baud of 0 leaves the divisor as it is.
void Uart_pl011::set_divisor(unsigned baud)
{
  if (baud == 0) return;
  uint32_t d = (freq * 4u) / baud;
  regs->write32(FBRD, d & 0x3F);
  regs->write32(IBRD, d >> 6);
}

void Uart_pl011::wait_tx_idle()
{
  for (unsigned long n = 0; n < short_wait_reads; ++n)
    if (!(regs->read32(FR) & FR_BUSY)) return;
}

void Uart_pl011::wait_tx_space(unsigned long reads)
{
  for (unsigned long n = 0; n < reads; ++n)
    if (!(regs->read32(FR) & FR_TXFF)) return;
}

bool Uart_pl011::start(const Register_block *r)
{
  regs = r;
  regs->write32(CR, CR_UARTEN | CR_TXE | CR_RXE);
  if (freq) set_divisor(115200);
  regs->write32(LCR_H, LCR_H_WLEN8 | LCR_H_FEN);  // 8N1, FIFOs on
  regs->write32(IMSC, 0);
  wait_tx_idle();
  return true;
}

bool Uart_pl011::change_mode(unsigned, unsigned baud)
{
  // PL011 TRM 3.3.8: disable the UART before changing its line settings.
  uint32_t cr = regs->read32(CR);
  regs->write32(CR, 0);
  if (freq) set_divisor(baud);
  regs->write32(LCR_H, LCR_H_WLEN8 | LCR_H_FEN);
  regs->write32(CR, cr);
  return true;
}

void Uart_pl011::shutdown()
{
  regs->write32(IMSC, 0);
  regs->write32(ICR, 0xFFFF);
  regs->write32(CR, 0);
}

bool Uart_pl011::char_avail()
{
  return !(regs->read32(FR) & FR_RXFE);
}

int Uart_pl011::get_char(bool blocking)
{
  for (;;) {
    if (char_avail()) {
      uint32_t c = regs->read32(DR);
      regs->write32(ECR, 0xFF);
      return int(c);
    }
    if (!blocking) return -1;
  }
}

int Uart_pl011::write(const char *s, unsigned long count, bool blocking)
{
  for (unsigned long i = 0; i < count; ++i) {
    if (regs->read32(FR) & FR_TXFF) {
      if (!blocking) return int(i);
      // The read above counts towards the bound.
      wait_tx_space(short_wait_reads - 1);
    }
    regs->write32(DR, uint8_t(s[i]));
  }
  return int(count);
}

void Uart_pl011::flush()
{
  wait_tx_idle();
}

bool Uart_pl011::enable_rx_irq(bool enable)
{
  // Clear every pending interrupt except receive and receive time-out.
  regs->write32(ICR, 0xFFFF & ~uint32_t(IMSC_RXIM | IMSC_RTIM));
  regs->write32(ECR, 0xFF);
  uint32_t imsc = regs->read32(IMSC);
  if (enable)
    imsc |= IMSC_RXIM | IMSC_RTIM;
  else
    imsc &= ~uint32_t(IMSC_RXIM | IMSC_RTIM);
  regs->write32(IMSC, imsc);
  return true;
}
