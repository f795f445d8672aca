/*
 * The template kernel: the smallest kernel the loader boots.  It says hello on the UART that
 * the loader describes in the options record, tells what the kernel info page holds, and
 * resets the board.  Copy this folder to start a kernel of your own.
 */
#include "wz_kernel.h"

WZ_KERNEL_INFO_PAGE(kip, WZ_STRING("template kernel"));
WZ_KERNEL_OPTIONS(options);
WZ_KERNEL_ENTRY(kernel_main, 0x4000);

static void put_number(const Kernel_uart_record *u, uint64_t v, unsigned base)
{
  char text[24], *p = text + sizeof text;
  *--p = 0;
  do
    *--p = "0123456789abcdef"[v % base];
  while (v /= base);
  if (base == 16)
    *--p = 'x', *--p = '0';
  wz_uart_puts(u, p);
}

/* Raspberry Pi 3 and 4: the power-management watchdog (peripherals base + 0x100000) resets at
 * once; Raspberry Pi 5 (PL011 console): PSCI SYSTEM_RESET through the secure monitor. */
static void reset(const Kernel_uart_record *u)
{
  if (u->reg_shift != 0) {
    volatile uint32_t *pm = (volatile uint32_t *)(uintptr_t)((u->base_address & ~0xFFFFFFull) + 0x100000);
    pm[0x24 / 4] = 0x5A000000 | 10;   /* WDOG: 10 ticks */
    pm[0x1C / 4] = 0x5A000020;        /* RSTC: full reset */
  } else {
    register uint64_t x0 __asm__("x0") = 0x84000009;
    __asm__ volatile("smc #0" : "+r"(x0));
  }
  for (;;)
    __asm__ volatile("wfe");
}

void kernel_main(void)
{
  Kernel_uart_record uart = wz_uart_record(&options);
  if ((options.flags & KUART_FLAGS_ALWAYS) != KUART_FLAGS_ALWAYS || (options.flags & KOPT_NOSERIAL))
    reset(&uart);   /* no UART to speak on */
  uint64_t el;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(el));
  wz_uart_puts(&uart, "\ntemplate kernel: hello at EL");
  wz_uart_putc(&uart, (char)('0' + ((el >> 2) & 3)));
  wz_uart_puts(&uart, ", platform ");
  wz_uart_puts(&uart, kip.info.platform_name);
  wz_uart_puts(&uart, ", ");
  put_number(&uart, wz_memory_descriptors(&kip), 10);
  wz_uart_puts(&uart, " memory descriptors, module info block at ");
  put_number(&uart, kip.info.mbi_address, 16);
  wz_uart_puts(&uart, "\ntemplate kernel: resetting\n");
  reset(&uart);
}
