// Polled writes to a UART's registers alone (bare_uart.h).
#include "bare_uart.h"

#include "uart_16550.h"
#include "uart_pl011.h"

namespace {

// Status reads before a transmitter that does not get ready is given up.
constexpr unsigned long ready_polls = 3000001;

uint32_t read32(uint64_t a) { return *reinterpret_cast<volatile uint32_t *>(a); }
void write32(uint64_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(a) = v; }

// The mini UART's registers are 32 bits wide, 4 bytes apart.
uint64_t mini_uart_reg(uint64_t base, unsigned long reg) { return base + (reg << 2); }

// Whether the transmitter takes a byte (empty: has sent everything).
bool ready(Bare_uart kind, uint64_t base, bool empty)
{
  if (kind == Bare_uart::pl011) {
    uint32_t fr = read32(base + Uart_pl011::FR);
    return !(fr & (empty ? Uart_pl011::FR_BUSY : Uart_pl011::FR_TXFF));
  }
  return read32(mini_uart_reg(base, Uart_16550::LSR))
         & (empty ? Uart_16550::LSR_TEMT : Uart_16550::LSR_THRE);
}

bool wait_ready(Bare_uart kind, uint64_t base, bool empty)
{
  for (unsigned long i = 0; i < ready_polls; ++i)
    if (ready(kind, base, empty))
      return true;
  return false;
}

bool put(Bare_uart kind, uint64_t base, char c)
{
  if (!wait_ready(kind, base, false))
    return false;
  write32(kind == Bare_uart::pl011 ? base + Uart_pl011::DR : mini_uart_reg(base, Uart_16550::THR),
          uint8_t(c));
  return true;
}

} // namespace

void bare_uart_write(Bare_uart kind, uint64_t base, const char *text)
{
  if (kind == Bare_uart::none)
    return;
  for (; *text; ++text)
    if ((*text == '\n' && !put(kind, base, '\r')) || !put(kind, base, *text))
      return;
}

void bare_uart_drain(Bare_uart kind, uint64_t base)
{
  if (kind != Bare_uart::none)
    wait_ready(kind, base, true);
}
