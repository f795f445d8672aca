#pragma once
// The kernel options page: a 192-byte record inside the kernel's image that carries the
// kernel's boot-time switches.  The kernel parses no command line of its own; the loader turns
// the options it knows into fields of this record.  Shared with the kernel: the constants
// serve C, C++ and assembly; the record needs nothing but <stdint.h> and compiles as C and C++.

// The bytes 'C', 'K', 'z', 'W' read as a little-endian word.
#define KOPTS_MAGIC 0x577A4B43
#define KOPTS_VERSION 4
#define KOPTS_SIZE 0xC0

// Byte offsets of the fields, for assembly; the record below is checked against them.
#define KOPTS_OFFSET_MAGIC 0x00
#define KOPTS_OFFSET_VERSION 0x04
#define KOPTS_OFFSET_FLAGS 0x08
#define KOPTS_OFFSET_KMEMSIZE 0x0C
#define KOPTS_OFFSET_UART 0x10
#define KOPTS_OFFSET_CPU_RELEASE_ADDR 0x2C
#define KOPTS_OFFSET_KDX_CMD 0x34
#define KOPTS_OFFSET_TBUF_ENTRIES 0xB4
#define KOPTS_OFFSET_OUT_BUF 0xB8
#define KOPTS_OFFSET_NODE 0xBC

// Flag bits of Kernel_options::flags.
#define KOPT_WAIT 0x1
#define KOPT_SERIAL_ESC 0x2
#define KOPT_NOSERIAL 0x4
#define KOPT_NOSCREEN 0x8
#define KOPT_ESC 0x10
#define KOPT_NOKDX 0x20
#define KOPT_NOHLT 0x80
#define KOPT_APIC 0x100
#define KOPT_LOADCNT 0x200
#define KOPT_WATCHDOG 0x400
#define KOPT_IRQ0 0x2000
#define KOPT_NOSFN 0x8000
#define KOPT_KDX_NEVER_STOP 0x10000
#define KOPT_KMEMSIZE 0x20000
#define KOPT_TBUF_ENTRIES 0x40000
#define KOPT_OUT_BUF 0x80000
#define KOPT_UART_MASK 0x700000   // which parts of uart are valid (set by the loader's platform)
#define KOPT_KDX_CMD 0x800000

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
#define KOPTS_ASSERT(what, why) static_assert(what, why)
#else
#define KOPTS_ASSERT(what, why) _Static_assert(what, why)
#endif

// Little-endian, no padding.  magic, version, flags and cpu_release_addr may lie unaligned in
// the kernel image: the loader reads and writes them byte-wise.
struct __attribute__((packed)) Kernel_options
{
  uint32_t magic;               // 0x00
  uint32_t version;             // 0x04
  uint32_t flags;               // 0x08
  uint32_t kmemsize;            // 0x0C
  uint8_t uart[28];             // 0x10: the platform's UART description (kernel_uart.h)
  uint64_t cpu_release_addr;    // 0x2C: where secondary CPUs wait for their entry
  char kdx_cmd[128];            // 0x34: NUL-terminated command for the kernel debugger
  uint32_t tbuf_entries;        // 0xB4
  uint32_t out_buf;             // 0xB8
  uint32_t node;                // 0xBC
};
typedef struct Kernel_options Kernel_options;

#define KOPTS_AT(field, off) KOPTS_ASSERT(__builtin_offsetof(Kernel_options, field) == (off), "options layout")
KOPTS_AT(magic, KOPTS_OFFSET_MAGIC);
KOPTS_AT(version, KOPTS_OFFSET_VERSION);
KOPTS_AT(flags, KOPTS_OFFSET_FLAGS);
KOPTS_AT(kmemsize, KOPTS_OFFSET_KMEMSIZE);
KOPTS_AT(uart, KOPTS_OFFSET_UART);
KOPTS_AT(cpu_release_addr, KOPTS_OFFSET_CPU_RELEASE_ADDR);
KOPTS_AT(kdx_cmd, KOPTS_OFFSET_KDX_CMD);
KOPTS_AT(tbuf_entries, KOPTS_OFFSET_TBUF_ENTRIES);
KOPTS_AT(out_buf, KOPTS_OFFSET_OUT_BUF);
KOPTS_AT(node, KOPTS_OFFSET_NODE);
#undef KOPTS_AT
KOPTS_ASSERT(sizeof(Kernel_options) == KOPTS_SIZE, "options layout");
#undef KOPTS_ASSERT

#ifdef __cplusplus
// The loader's names for the constants.
enum : uint32_t
{
  kernel_options_magic = KOPTS_MAGIC,
  kernel_options_version = KOPTS_VERSION,
};

enum : uint32_t
{
  kopt_wait = KOPT_WAIT,
  kopt_serial_esc = KOPT_SERIAL_ESC,
  kopt_noserial = KOPT_NOSERIAL,
  kopt_noscreen = KOPT_NOSCREEN,
  kopt_esc = KOPT_ESC,
  kopt_nokdx = KOPT_NOKDX,
  kopt_nohlt = KOPT_NOHLT,
  kopt_apic = KOPT_APIC,
  kopt_loadcnt = KOPT_LOADCNT,
  kopt_watchdog = KOPT_WATCHDOG,
  kopt_irq0 = KOPT_IRQ0,
  kopt_nosfn = KOPT_NOSFN,
  kopt_kdx_never_stop = KOPT_KDX_NEVER_STOP,
  kopt_kmemsize = KOPT_KMEMSIZE,
  kopt_tbuf_entries = KOPT_TBUF_ENTRIES,
  kopt_out_buf = KOPT_OUT_BUF,
  kopt_uart_mask = KOPT_UART_MASK,
  kopt_kdx_cmd = KOPT_KDX_CMD,
};
#endif // __cplusplus
#endif // __ASSEMBLER__
