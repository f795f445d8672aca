#pragma once
// Output of the bare check programs on QEMU raspi3b's mini UART, and the watchdog reset that
// ends QEMU (-no-reboot) when a check is done.
#include <stdint.h>

namespace bare {

inline void write32(uintptr_t addr, uint32_t v) { *reinterpret_cast<volatile uint32_t *>(addr) = v; }
inline uint32_t read32(uintptr_t addr) { return *reinterpret_cast<volatile uint32_t *>(addr); }

inline void put(char c)
{
  while (!(read32(0x3f215054) & 0x20))  // mini UART: transmitter ready
    ;
  write32(0x3f215040, uint8_t(c));
}

inline void print(const char *s)
{
  while (*s)
    put(*s++);
}

inline void print(unsigned long v)
{
  char buf[24];
  int i = 0;
  do
    buf[i++] = char('0' + v % 10);
  while (v /= 10);
  while (i)
    put(buf[--i]);
}

inline void reset()
{
  write32(0x3f100024, 0x5a000000 | 10);  // watchdog: reset in 10 ticks
  write32(0x3f10001c, 0x5a000000 | (read32(0x3f10001c) & ~0x30u) | 0x20);
}

} // namespace bare
