// The kernel's UART description, kept as bytes so that its layout is the one the kernel reads
// whatever the compiler would do with a structure.
#include "kernel_uart.h"

#include <string.h>

#include "kernel_options.h"

// Values set here are serialised into a static byte array, which is later copied with its flag
// bits into an options page, so setting must precede copying. Until then both globals are zero and
// a copy adds no flags.
uint8_t kernel_uart[kernel_uart_size];
uint32_t kernel_uart_flags;

namespace {

// Shifting makes the result independent of CPU byte order and alignment: 0x1234 in 2 bytes is
// stored as 34 12.
void put_le(uint8_t *p, uint64_t v, unsigned bytes)
{
  for (unsigned i = 0; i < bytes; ++i)
    p[i] = uint8_t(v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, unsigned bytes)
{
  uint64_t v = 0;
  // Runs from the highest byte down: 34 12 gives 0x12, then 0x1234.
  for (unsigned i = bytes; i > 0; --i)
    v = v << 8 | p[i - 1];
  return v;
}

} // namespace

void set_kernel_uart(Kernel_uart_values const &v)
{
  put_le(kernel_uart + kuart_base_baud, v.base_baud, 4);
  put_le(kernel_uart + kuart_baud, v.baud, 4);
  put_le(kernel_uart + kuart_irq, v.irq, 2);
  kernel_uart[kuart_reg_shift] = v.reg_shift;
  kernel_uart[kuart_kernel_byte] = 2;
  put_le(kernel_uart + kuart_base_address, v.base_address, 8);
  kernel_uart_flags |= kuart_flags_all;
}

Kernel_uart_values get_kernel_uart()
{
  Kernel_uart_values v;
  v.base_address = get_le(kernel_uart + kuart_base_address, 8);
  v.base_baud = uint32_t(get_le(kernel_uart + kuart_base_baud, 4));
  v.baud = uint32_t(get_le(kernel_uart + kuart_baud, 4));
  v.irq = uint16_t(get_le(kernel_uart + kuart_irq, 2));
  v.reg_shift = kernel_uart[kuart_reg_shift];
  return v;
}

void copy_kernel_uart(Kernel_options *options)
{
  uint8_t *page = reinterpret_cast<uint8_t *>(options);
  // Replaces all 28 bytes, including the page's reserved first 8.
  memcpy(page + __builtin_offsetof(Kernel_options, uart), kernel_uart, kernel_uart_size);
  uint8_t *flags = page + __builtin_offsetof(Kernel_options, flags);
  // ORing keeps flags the page already has.
  put_le(flags, get_le(flags, 4) | kernel_uart_flags, 4);
}
