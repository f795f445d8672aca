#pragma once
// The description of the serial port the kernel shall use: a 28-byte little-endian record the
// board's platform writes once in its init, and three flag bits that say which parts of it are
// valid.  Every kernel options page receives a copy of both.
#include <stdint.h>

struct Kernel_options;

// Byte offsets inside the record; fields are unaligned where the offsets say so.
enum : unsigned
{
  kernel_uart_size = 28,
  kuart_reserved = 0x00,       // 8 bytes, never written by the platforms
  kuart_base_baud = 0x08,      // 32 bits: divisor = base baud / baud rate (0 = not given)
  kuart_baud = 0x0C,           // 32 bits: baud rate (0 = not given)
  kuart_irq = 0x10,            // 16 bits: interrupt number (kuart_no_irq = none)
  kuart_reg_shift = 0x12,      // 8 bits: register n lies at base + (n << shift)
  kuart_kernel_byte = 0x13,    // 8 bits: 2 on every board; its meaning is the kernel's
  kuart_base_address = 0x14,   // 64 bits: physical base of the UART registers
};
static_assert(kuart_base_address + 8 == kernel_uart_size, "kernel UART record layout");

enum : uint16_t { kuart_no_irq = 0xFFFF };

// Bits of kernel_uart_flags that describe the record to the kernel; 0x400000 stands for a
// valid interrupt number.
enum : uint32_t
{
  kuart_flags_all = 0x700000,
  kuart_flags_always = 0x300000,
  kuart_flag_irq = 0x400000,
};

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
