#pragma once
// The description of the serial port the kernel shall use: a 28-byte little-endian record the
// board's platform writes once in its init, and three flag bits that say which parts of it are
// valid.  Every kernel options page receives a copy of both.  Shared with the kernel: the
// constants serve C, C++ and assembly, the record view compiles as C and C++; the loader's own
// copy and its functions are in server/src/kernel_uart_fill.h.

// Byte offsets inside the record; fields are unaligned where the offsets say so.
#define KUART_SIZE 28
#define KUART_OFFSET_RESERVED 0x00     // 8 bytes, never written by the platforms
#define KUART_OFFSET_BASE_BAUD 0x08    // 32 bits: divisor = base baud / baud rate (0 = not given)
#define KUART_OFFSET_BAUD 0x0C         // 32 bits: baud rate (0 = not given)
#define KUART_OFFSET_IRQ 0x10          // 16 bits: interrupt number (KUART_NO_IRQ = none)
#define KUART_OFFSET_REG_SHIFT 0x12    // 8 bits: register n lies at base + (n << shift)
#define KUART_OFFSET_KERNEL_BYTE 0x13  // 8 bits: 2 on every board; its meaning is the kernel's
#define KUART_OFFSET_BASE_ADDRESS 0x14 // 64 bits: physical base of the UART registers
#define KUART_NO_IRQ 0xFFFF

// Bits of the options page's flags (from kernel_uart_flags) that describe the record; 0x400000
// stands for a valid interrupt number.
#define KUART_FLAGS_ALL 0x700000
#define KUART_FLAGS_ALWAYS 0x300000
#define KUART_FLAG_IRQ 0x400000

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
#define KUART_ASSERT(what, why) static_assert(what, why)
#else
#define KUART_ASSERT(what, why) _Static_assert(what, why)
#endif

// The record as a kernel reads it from Kernel_options::uart (copy the 28 bytes into one).
struct __attribute__((packed)) Kernel_uart_record
{
  uint8_t reserved[8];
  uint32_t base_baud;
  uint32_t baud;
  uint16_t irq;
  uint8_t reg_shift;
  uint8_t kernel_byte;
  uint64_t base_address;
};
typedef struct Kernel_uart_record Kernel_uart_record;
#define KUART_AT(field, off) KUART_ASSERT(__builtin_offsetof(Kernel_uart_record, field) == (off), "UART record layout")
KUART_AT(reserved, KUART_OFFSET_RESERVED);
KUART_AT(base_baud, KUART_OFFSET_BASE_BAUD);
KUART_AT(baud, KUART_OFFSET_BAUD);
KUART_AT(irq, KUART_OFFSET_IRQ);
KUART_AT(reg_shift, KUART_OFFSET_REG_SHIFT);
KUART_AT(kernel_byte, KUART_OFFSET_KERNEL_BYTE);
KUART_AT(base_address, KUART_OFFSET_BASE_ADDRESS);
#undef KUART_AT
KUART_ASSERT(sizeof(Kernel_uart_record) == KUART_SIZE, "UART record layout");
#undef KUART_ASSERT

#ifdef __cplusplus
// The loader's names for the constants.
enum : unsigned
{
  kernel_uart_size = KUART_SIZE,
  kuart_reserved = KUART_OFFSET_RESERVED,
  kuart_base_baud = KUART_OFFSET_BASE_BAUD,
  kuart_baud = KUART_OFFSET_BAUD,
  kuart_irq = KUART_OFFSET_IRQ,
  kuart_reg_shift = KUART_OFFSET_REG_SHIFT,
  kuart_kernel_byte = KUART_OFFSET_KERNEL_BYTE,
  kuart_base_address = KUART_OFFSET_BASE_ADDRESS,
};

enum : uint16_t { kuart_no_irq = KUART_NO_IRQ };

enum : uint32_t
{
  kuart_flags_all = KUART_FLAGS_ALL,
  kuart_flags_always = KUART_FLAGS_ALWAYS,
  kuart_flag_irq = KUART_FLAG_IRQ,
};
#endif // __cplusplus
#endif // __ASSEMBLER__
