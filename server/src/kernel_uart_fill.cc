// The kernel's UART description, kept as bytes so that its layout is the one the kernel reads
// whatever the compiler would do with a structure.
#include "kernel_uart_fill.h"

#include <string.h>

#include "kernel_options.h"
#include "le_bytes.h"

uint8_t kernel_uart[kernel_uart_size];
uint32_t kernel_uart_flags;


void set_kernel_uart(Kernel_uart_values const &v)
{
  write_le(kernel_uart + kuart_base_baud, 4, v.base_baud);
  write_le(kernel_uart + kuart_baud, 4, v.baud);
  write_le(kernel_uart + kuart_irq, 2, v.irq);
  kernel_uart[kuart_reg_shift] = v.reg_shift;
  kernel_uart[kuart_kernel_byte] = 2;
  write_le(kernel_uart + kuart_base_address, 8, v.base_address);
  kernel_uart_flags |= kuart_flags_all;
}

Kernel_uart_values get_kernel_uart()
{
  Kernel_uart_values v;
  v.base_address = read_le(kernel_uart + kuart_base_address, 8);
  v.base_baud = uint32_t(read_le(kernel_uart + kuart_base_baud, 4));
  v.baud = uint32_t(read_le(kernel_uart + kuart_baud, 4));
  v.irq = uint16_t(read_le(kernel_uart + kuart_irq, 2));
  v.reg_shift = kernel_uart[kuart_reg_shift];
  return v;
}

void copy_kernel_uart(Kernel_options *options)
{
  uint8_t *page = reinterpret_cast<uint8_t *>(options);
  memcpy(page + __builtin_offsetof(Kernel_options, uart), kernel_uart, kernel_uart_size);
  uint8_t *flags = page + __builtin_offsetof(Kernel_options, flags);
  write_le(flags, 4, read_le(flags, 4) | kernel_uart_flags);
}
