/* The floor's report on the mini UART (the serial line the bench reads), then the watchdog reset
 * that ends QEMU.  Runs after the timer was read, so its cost is not part of the figure. */
#include <stdint.h>

#define AUX_MU_IO   0x3f215040u
#define AUX_MU_LSR  0x3f215054u
#define PM_RSTC     0x3f10001cu
#define PM_WDOG     0x3f100024u
#define PM_PASSWORD 0x5a000000u

static inline void write32(uint32_t addr, uint32_t v) { *(volatile uint32_t *)(uintptr_t)addr = v; }
static inline uint32_t read32(uint32_t addr) { return *(volatile uint32_t *)(uintptr_t)addr; }

static void put(char c)
{
  while (!(read32(AUX_MU_LSR) & 0x20))
    ;
  write32(AUX_MU_IO, (uint8_t)c);
}

static void puts_(const char *s)
{
  while (*s)
    put(*s++);
}

static void put_dec(uint64_t v)
{
  char buf[24];
  int i = 0;
  do {
    buf[i++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (i)
    put(buf[--i]);
}

void floor_report(uint64_t timer, uint64_t freq)
{
  puts_("\nfloor: timer ");
  put_dec(timer);
  puts_(", frequency ");
  put_dec(freq);
  puts_("\n");
  write32(PM_WDOG, PM_PASSWORD | 10);
  write32(PM_RSTC, PM_PASSWORD | (read32(PM_RSTC) & ~0x30u) | 0x20);
}
