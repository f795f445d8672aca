/*
 * The kernel kit: what a kernel needs to be booted by the loader, for C and C++.
 *
 *   #include "wz_kernel.h"          (compile with -Ikit -Iserver/src)
 *
 *   WZ_KERNEL_INFO_PAGE(kip, WZ_STRING("my kernel 0.1") WZ_STRING("arm:hyp"));
 *   WZ_KERNEL_OPTIONS(options);
 *   WZ_KERNEL_ENTRY(kernel_main, 0x4000);
 *
 * and link with a script that has the program headers `data` (PT_LOAD), `kip` (type 0x10) and
 * `kopts` (type 0x11) and INCLUDEs wz_kernel.ld where the two records belong (see
 * kit/template/kernel.ld).  The records' layouts are the loader's own headers (kip.h,
 * kernel_options.h, kernel_uart.h, module_info.h); docs/kernel-contract.md describes every
 * field, who writes it and when.
 */
#ifndef WZ_KERNEL_H
#define WZ_KERNEL_H

#include <stdint.h>

#include "kernel_options.h"
#include "kernel_uart.h"
#include "kip.h"
#include "module_info.h"
#include "wz_kernel_layout.h"

#ifdef __cplusplus
#define WZ_ASSERT(what, why) static_assert(what, why)
#else
#define WZ_ASSERT(what, why) _Static_assert(what, why)
#endif

#define WZ_STR_(x) #x
#define WZ_STR(x) WZ_STR_(x)
/* The records name only the fields a kernel image sets; C++ warns about the others. */
#define WZ_DESIGNATED_BEGIN                                                                    \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")
/* ... and the declaration that takes the semicolon behind the macro. */
#define WZ_DESIGNATED_END(name) _Pragma("GCC diagnostic pop") extern int wz_kit_declared_##name

/* The kit's kernel info page: the loader's fields, the version strings, the descriptor slots. */
struct wz_kip_page
{
  wz_kernel_info_t info;
  uint8_t reserved[WZ_KIP_STRINGS - KIP_MIN_SIZE];
  char strings[WZ_KIP_DESCRIPTORS - WZ_KIP_STRINGS];
  Mem_desc descriptors[WZ_KIP_SLOTS];
};
typedef struct wz_kip_page wz_kip_page;
WZ_ASSERT(__builtin_offsetof(wz_kip_page, strings) == WZ_KIP_STRINGS, "kit page layout");
WZ_ASSERT(__builtin_offsetof(wz_kip_page, descriptors) == WZ_KIP_DESCRIPTORS, "kit page layout");
WZ_ASSERT(sizeof(wz_kip_page) == WZ_KIP_PAGE_SIZE, "kit page layout");

/* One version or feature string: the banner first, then the features; the list ends with the
 * empty string that the string literal's own NUL adds. */
#define WZ_STRING(s) s "\0"

/* The kernel info page of node 0: magic, version, the strings, the descriptor area.  The loader
 * writes the rest before the kernel starts; read it through name.info. */
#define WZ_KERNEL_INFO_PAGE(name, strings_)                                                     \
  WZ_ASSERT(sizeof(strings_) <= WZ_KIP_DESCRIPTORS - WZ_KIP_STRINGS,                           \
            "version strings longer than the kit page's 256 bytes");                           \
  WZ_ASSERT(sizeof(strings_) >= 3, "version strings: a banner (WZ_STRING(\"...\")) first");     \
  WZ_DESIGNATED_BEGIN                                                                          \
  __attribute__((section(".wz.kip"), aligned(WZ_KIP_PAGE_SIZE), used)) wz_kip_page name = {   \
    .info = {.magic = KIP_MAGIC,                                                               \
             .version = KIP_VERSION,                                                           \
             .offset_version_strings = WZ_KIP_STRINGS / 16,                                    \
             .node = 0,                                                                        \
             .mem_info = ((uint64_t)WZ_KIP_DESCRIPTORS << 32) | WZ_KIP_SLOTS},                 \
    .strings = strings_};                                                                      \
  WZ_DESIGNATED_END(name)

/* The kernel options record of node 0, filled by the loader from the kernel's command line and
 * the board's UART.  Not const: the loader writes it after the kernel was linked. */
#define WZ_KERNEL_OPTIONS(name)                                                                \
  WZ_DESIGNATED_BEGIN                                                                          \
  __attribute__((section(".wz.kopts"), aligned(8), used)) Kernel_options name = {             \
    .magic = KOPTS_MAGIC, .version = KOPTS_VERSION};                                           \
  WZ_DESIGNATED_END(name)


/* The entry: the loader calls it as a plain function without arguments, on the loader's own
 * stack, which the kernel info page describes as free RAM.  It moves to a stack of its own
 * (stack_size bytes in .bss, a multiple of 4096), calls main_fn(void) and, should that return,
 * goes back to the loader on the loader's stack (which then stops with its key prompt). */
#define WZ_KERNEL_ENTRY(main_fn, stack_size)                                                   \
  WZ_ASSERT((stack_size) % 4096 == 0 && (stack_size) > 0, "stack size: a multiple of 4096");   \
  __attribute__((aligned(16), used)) uint8_t wz_kernel_stack[stack_size];                      \
  __asm__(".pushsection .text.wz_entry, \"ax\"\n"                                        \
          ".globl _start\n"                                                                    \
          ".type _start, %function\n"                                                          \
          "_start:\n"                                                                          \
          "  mov x9, sp\n"                                                                     \
          "  adrp x10, wz_kernel_stack\n"                                                      \
          "  add x10, x10, :lo12:wz_kernel_stack\n"                                            \
          "  add x10, x10, #" WZ_STR(stack_size) "\n"                                          \
          "  mov sp, x10\n"                                                                    \
          "  stp x9, x30, [sp, #-16]!\n"                                                       \
          "  bl " #main_fn "\n"                                                                \
          "  ldp x9, x30, [sp], #16\n"                                                         \
          "  mov sp, x9\n"                                                                     \
          "  ret\n"                                                                            \
          ".size _start, . - _start\n"                                                         \
          ".popsection\n")

/* The UART record the loader copied into the options record; valid when
 * (options.flags & KUART_FLAGS_ALWAYS) == KUART_FLAGS_ALWAYS. */
static inline Kernel_uart_record wz_uart_record(const Kernel_options *options)
{
  Kernel_uart_record r;
  __builtin_memcpy(&r, (const void *)options->uart, sizeof r);
  return r;
}

/* Writes one byte on the record's UART with a bounded wait (nothing when the record names no
 * UART).  The record does not name the kind of UART: the Raspberry Pi 3 and 4 describe their
 * 16550-compatible mini UART (register shift 2), the Raspberry Pi 5 its PL011 (shift 0). */
static inline void wz_uart_putc(const Kernel_uart_record *u, char c)
{
  if (!u->base_address)
    return; /* no UART described */
  if (u->reg_shift == 0) {
    volatile uint32_t *pl011 = (volatile uint32_t *)(uintptr_t)u->base_address;
    for (unsigned n = 0; n < 1000000 && (pl011[0x18 / 4] & 0x20); ++n) /* FR.TXFF */
      ;
    pl011[0] = (uint8_t)c;
  } else {
    volatile uint8_t *r = (volatile uint8_t *)(uintptr_t)u->base_address;
    for (unsigned n = 0; n < 1000000 && !(r[5u << u->reg_shift] & 0x20); ++n) /* LSR.THRE */
      ;
    r[0] = (uint8_t)c;
  }
}

/* Writes a text, with CR LF for every line feed. */
static inline void wz_uart_puts(const Kernel_uart_record *u, const char *s)
{
  for (; *s; ++s) {
    if (*s == '\n')
      wz_uart_putc(u, '\r');
    wz_uart_putc(u, *s);
  }
}

/* The memory descriptors the loader wrote: descriptors are in use up to the first whose low
 * word is 0 (the kit page's unused slots stay zero) or the slot count. */
static inline unsigned wz_memory_descriptors(const wz_kip_page *page)
{
  unsigned n = 0;
  while (n < WZ_KIP_SLOTS && page->descriptors[n].low)
    ++n;
  return n;
}

/* The kernel's command line: the text of its manifest line behind the keyword, as the module
 * info block's first entry holds it ("" when the block lists no module). */
static inline const char *wz_kernel_cmdline(const wz_kip_page *page)
{
  const wzutil_wzmod_info *mbi = (const wzutil_wzmod_info *)(uintptr_t)page->info.mbi_address;
  if (!mbi || !mbi->mods_count)
    return "";
  return (const char *)(uintptr_t)((const Module_entry *)(uintptr_t)mbi->mods_addr)[0].cmdline;
}

/* The text behind the first " name" on a command line (name including its '=' or '@' when it
 * takes a value), or 0 when the line has no such option. */
static inline const char *wz_option(const char *cmdline, const char *name)
{
  for (const char *s = cmdline; *s; ++s) {
    if (*s != ' ')
      continue;
    const char *a = s + 1, *b = name;
    while (*b && *a == *b)
      ++a, ++b;
    if (!*b)
      return a;
  }
  return 0;
}

/* A PSCI SYSTEM_RESET call through the given conduit; returns only when the call does. */
#define WZ_PSCI_SYSTEM_RESET 0x84000009u
static inline void wz_psci_reset_smc(void)
{
  register uint64_t x0 __asm__("x0") = WZ_PSCI_SYSTEM_RESET;
  __asm__ volatile("smc #0" : "+r"(x0) : : "x1", "x2", "x3", "memory");
}
static inline void wz_psci_reset_hvc(void)
{
  register uint64_t x0 __asm__("x0") = WZ_PSCI_SYSTEM_RESET;
  __asm__ volatile("hvc #0" : "+r"(x0) : : "x1", "x2", "x3", "memory");
}

static inline int wz_platform_is(const wz_kip_page *page, const char *name)
{
  const char *p = page->info.platform_name;
  unsigned n = 0;
  while (n < sizeof page->info.platform_name && p[n] && p[n] == name[n])
    ++n;
  return n < sizeof page->info.platform_name && p[n] == name[n];
}

/* Resets the machine the way docs/kernel-contract.md ("Resetting the machine") says, from what
 * the loader wrote: platform_name "rpi" with the mini UART (UART record register shift 2, the
 * Raspberry Pi 3 and 4): the power management watchdog at the peripheral base (the UART's base
 * with its low 24 bits clear) + 0x100000, full reset after 10 ticks; "rpi" with the PL011
 * (shift 0, the Raspberry Pi 5): PSCI SYSTEM_RESET by SMC; "uefi-psci-smc" and "uefi-psci-hvc":
 * PSCI SYSTEM_RESET by that conduit.  Returns when it knows no way ("uefi": the firmware named
 * no PSCI conduit; "rpi" without a UART record) or the reset did not happen. */
static inline void wz_reset(const wz_kip_page *page, const Kernel_options *options)
{
  if (wz_platform_is(page, "rpi")) {
    Kernel_uart_record u = wz_uart_record(options);
    if ((options->flags & KUART_FLAGS_ALWAYS) != KUART_FLAGS_ALWAYS || !u.base_address)
      return;
    if (u.reg_shift == 0) {
      wz_psci_reset_smc();
      return;
    }
    volatile uint32_t *pm = (volatile uint32_t *)(uintptr_t)((u.base_address & ~0xFFFFFFull) + 0x100000);
    pm[0x24 / 4] = 0x5A000000 | 10;   /* PM_WDOG: password, 10 ticks */
    pm[0x1C / 4] = 0x5A000020;        /* PM_RSTC: password, full reset */
    for (unsigned n = 0; n < 100000000; ++n)   /* the watchdog fires within microseconds */
      __asm__ volatile("" ::: "memory");
  } else if (wz_platform_is(page, "uefi-psci-smc")) {
    wz_psci_reset_smc();
  } else if (wz_platform_is(page, "uefi-psci-hvc")) {
    wz_psci_reset_hvc();
  }
}

#endif
