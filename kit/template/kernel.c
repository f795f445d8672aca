/*
 * The template kernel: the smallest kernel the loader boots.  It installs the kit's fault
 * reports, says hello on the UART that the loader describes in the options record, tells what
 * the kernel info page holds, starts the other cores, and resets the machine.  "-fault" on its
 * command line makes it read an address no machine has, to show a fault report.  Copy this
 * folder to start a kernel of your own.
 */
#include "wz_kernel.h"

WZ_KERNEL_INFO_PAGE(kip, WZ_STRING("template kernel"));
WZ_KERNEL_OPTIONS(options);
WZ_KERNEL_ENTRY(kernel_main, 0x4000);

/* The other cores: each one started marks its slot (with its caches off, so the boot core
 * reads the slot from memory). */
#define CORES 4
static volatile uint64_t core_seen[CORES];
void core_main(unsigned core, uint64_t context)
{
  (void)context;
  core_seen[core] = 1;
  __asm__ volatile("dsb sy" ::: "memory");
}
WZ_CORE_ENTRY(core_main, 0x1000, CORES);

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

/* "-uart=pl011@ADDRESS" on the kernel's command line replaces the UART record: on QEMU's virt
 * board the Raspberry Pi 5 path describes the Pi 5's UART, whose address is plain RAM there, so
 * virt-a76.manifest names the virt board's PL011. */
static void uart_from_cmdline(Kernel_uart_record *u)
{
  const char *a = wz_option(wz_kernel_cmdline(&kip), "-uart=pl011@0x");
  if (!a)
    return;
  uint64_t base = 0;
  for (;; ++a) {
    unsigned d = *a >= '0' && *a <= '9' ? *a - '0' : *a >= 'a' && *a <= 'f' ? *a - 'a' + 10 : 16;
    if (d == 16)
      break;
    base = base << 4 | d;
  }
  u->base_address = base;
  u->reg_shift = 0;
}

/* A read of 1 TiB, past the physical address range of these cores (40 bits) and of every
 * map: a data abort, which the kit's fault report shows with this function's name. */
__attribute__((noinline)) static uint64_t take_fault(void)
{
  return *(volatile uint64_t *)(uintptr_t)0x10000000000ull;
}

void kernel_main(void)
{
  Kernel_uart_record uart = wz_uart_record(&options);
  if ((options.flags & KUART_FLAGS_ALWAYS) != KUART_FLAGS_ALWAYS || (options.flags & KOPT_NOSERIAL))
    uart.base_address = 0;   /* no UART to speak on: wz_uart_putc writes nothing */
  else
    uart_from_cmdline(&uart);
  wz_faults_install(&kip, &options, &uart);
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
  if (wz_option(wz_kernel_cmdline(&kip), "-fault")) {
    wz_uart_puts(&uart, "\ntemplate kernel: reading 1 TiB\n");
    put_number(&uart, take_fault(), 16);
  }
  unsigned running = 1;
  for (unsigned n = 1; n < CORES; ++n)
    if (wz_start_core(&kip, &options, n, wz_core_entry) == 0)
      for (unsigned wait = 0; wait < 10000000; ++wait) {
        __asm__ volatile("dc civac, %0\n\tdsb sy\n\tyield" : : "r"(&core_seen[n]) : "memory");
        if (core_seen[n]) {
          ++running;
          break;
        }
      }
  /* The screen the loader hands over, if any: a green bar along its bottom. */
  wz_framebuffer fb;
  if (wz_screen(&kip, &fb)) {
    wz_screen_bar(&fb, fb.height - 8, 8, 0, 160, 0);
    wz_uart_puts(&uart, "\ntemplate kernel: a bar drawn on the screen of ");
    put_number(&uart, fb.width, 10);
    wz_uart_puts(&uart, "x");
    put_number(&uart, fb.height, 10);
  }
  wz_uart_puts(&uart, "\ntemplate kernel: ");
  put_number(&uart, running, 10);
  wz_uart_puts(&uart, " cores running\ntemplate kernel: resetting\n");
  wz_reset(&kip, &options);
  wz_uart_puts(&uart, "template kernel: no reset (none known for this platform, or it did not happen)\n");
  for (;;)
    __asm__ volatile("wfe");
}
