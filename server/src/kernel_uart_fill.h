#pragma once
// The loader's copy of the kernel's UART record, written by the board's platform and copied into
// every kernel options page.
#include "kernel_uart.h"

struct Kernel_options;

extern uint8_t kernel_uart[kernel_uart_size];
extern uint32_t kernel_uart_flags;

// The record's fields as values.
struct Kernel_uart_values
{
  uint64_t base_address;
  uint32_t base_baud;
  uint32_t baud;
  uint16_t irq;
  uint8_t reg_shift;
};

// Writes the record (byte 0x13 = 2, the first 8 bytes left alone) and ORs all three flag bits
// into kernel_uart_flags.
void set_kernel_uart(Kernel_uart_values const &v);
Kernel_uart_values get_kernel_uart();

// Copies the record into the options page's uart field and ORs kernel_uart_flags into its
// (unaligned) flags.
void copy_kernel_uart(Kernel_options *options);
