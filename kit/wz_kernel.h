/*
 * The kernel kit: what a kernel needs to be booted by the loader, for C and C++.
 *
 *   #include "wz_kernel.h"          (compile with -Ikit -Ikernel_interface)
 *
 *   WZ_KERNEL_INFO_PAGE(kip, WZ_STRING("my kernel 0.1") WZ_STRING("arm:hyp"));
 *   WZ_KERNEL_OPTIONS(options);
 *   WZ_KERNEL_ENTRY(kernel_main, 0x4000);
 *
 * and link with a script that has the program headers `data` (PT_LOAD), `kip` (type 0x10) and
 * `kopts` (type 0x11), and `dynamic` (PT_DYNAMIC) for a movable kernel, and INCLUDEs
 * wz_kernel.ld where the two records belong (see kit/template/kernel.ld), with the kit's flags
 * (kit/kit.mk).  The records' layouts are the loader's own headers (kip.h,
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
#include "wz_board.h"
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


/* A reference to fn from a label whose name says what the linker's "undefined reference" to
 * it means: a function of the kit's macros must have external linkage (in C++ also C
 * linkage), or nothing defines the name the macro's assembly calls.  The linker names the
 * label as the "function" the reference lies in.  In a section that is not loaded. */
#define WZ_NEEDS_EXTERNAL(macro, fn)                                                          \
  __asm__(".pushsection .wz.linkage_check, \"\", %progbits\n"                              \
          macro "_needs_" #fn "_with_external_linkage__not_static__extern_C_in_Cxx:\n"        \
          "  .quad " #fn "\n"                                                                  \
          ".popsection\n")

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
          ".popsection\n");                                                                   \
  WZ_NEEDS_EXTERNAL("WZ_KERNEL_ENTRY", main_fn)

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

/* The frame buffer the loader hands over (the module info block's VBE mode information, when
 * the loader marked it filled: flag 0x800): where pixel (0, 0) lies, the size in pixels, the
 * bytes from one line to the next and where each 8-bit colour channel sits in the 32-bit
 * pixel.  0 when the loader describes no screen (none found, or "-noscreen"). */
typedef struct wz_framebuffer
{
  uint64_t base;
  uint32_t width, height, pitch;
  uint8_t red_position, green_position, blue_position;
} wz_framebuffer;

static inline int wz_screen(const wz_kip_page *page, wz_framebuffer *fb)
{
  const wzutil_wzmod_info *mbi = (const wzutil_wzmod_info *)(uintptr_t)page->info.mbi_address;
  if (!mbi || !(mbi->flags & 0x800) || !mbi->vbe_mode_info)
    return 0;
  const volatile uint8_t *m = (const volatile uint8_t *)(uintptr_t)mbi->vbe_mode_info;
  fb->base = 0;
  for (unsigned i = 0; i < 8; ++i)
    fb->base |= (uint64_t)m[0x28 + i] << (8 * i);
  fb->pitch = (uint32_t)(m[0x10] | m[0x11] << 8);
  fb->width = (uint32_t)(m[0x12] | m[0x13] << 8);
  fb->height = (uint32_t)(m[0x14] | m[0x15] << 8);
  fb->red_position = m[0x20];
  fb->green_position = m[0x22];
  fb->blue_position = m[0x24];
  return m[0x19] == 32 && fb->base && fb->width && fb->pitch >= fb->width * 4;
}

/* A bar of the given colour (0-255 a channel) across the screen, rows [top, top + rows). */
static inline void wz_screen_bar(const wz_framebuffer *fb, uint32_t top, uint32_t rows, uint8_t red,
                                 uint8_t green, uint8_t blue)
{
  uint32_t pixel = (uint32_t)red << fb->red_position | (uint32_t)green << fb->green_position
                   | (uint32_t)blue << fb->blue_position;
  for (uint32_t y = top; y < top + rows && y < fb->height; ++y) {
    volatile uint32_t *line = (volatile uint32_t *)(uintptr_t)(fb->base + (uint64_t)y * fb->pitch);
    for (uint32_t x = 0; x < fb->width; ++x)
      line[x] = pixel;
  }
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

/* The other cores (docs/kernel-contract.md, "Other processors").  A core's number is the field
 * of its MPIDR_EL1 that numbers cores on these machines: Aff1 when the MT bit (24) is set (the
 * Raspberry Pi 5's Cortex-A76, whose Aff0 numbers threads), else Aff0; the boot core is 0.
 *
 * WZ_CORE_ENTRY(core_fn, stack_size, cores) defines wz_core_entry, where a started core begins
 * (MMU and caches off, no stack): it takes stack_size bytes of .bss by its number and calls
 * core_fn(unsigned core, uint64_t context) (context: x0 at the start, the PSCI context id, 0
 * from the spin table).  A core numbered cores or above, or one whose core_fn returns, waits
 * for events for ever. */
#ifdef __cplusplus
extern "C"
#endif
/* Hidden: its address is taken PC-relative, never from a GOT slot that a moved kernel would
 * have to relocate. */
__attribute__((visibility("hidden"))) void wz_core_entry(void);

#define WZ_CORE_ENTRY(core_fn, stack_size, cores)                                              \
  WZ_ASSERT((stack_size) % 4096 == 0 && (stack_size) > 0, "stack size: a multiple of 4096");   \
  __attribute__((aligned(16), used)) uint8_t wz_core_stacks[(cores) * (stack_size)];           \
  __asm__(".pushsection .text.wz_core_entry, \"ax\"\n"                                    \
          ".globl wz_core_entry\n"                                                             \
          ".type wz_core_entry, %function\n"                                                   \
          "wz_core_entry:\n"                                                                   \
          "  mrs x9, mpidr_el1\n"                                                              \
          "  ubfx x10, x9, #0, #8\n"                                                           \
          "  tbz x9, #24, 1f\n"                                                                \
          "  ubfx x10, x9, #8, #8\n"                                                           \
          "1:\n"                                                                               \
          "  cmp x10, #" WZ_STR(cores) "\n"                                                    \
          "  b.hs 2f\n"                                                                        \
          "  adrp x11, wz_core_stacks\n"                                                       \
          "  add x11, x11, :lo12:wz_core_stacks\n"                                             \
          "  mov x12, #" WZ_STR(stack_size) "\n"                                               \
          "  madd x11, x10, x12, x11\n"                                                        \
          "  add sp, x11, x12\n"                                                               \
          "  mov x1, x0\n"                                                                     \
          "  mov x0, x10\n"                                                                    \
          "  bl " #core_fn "\n"                                                                \
          "2:\n"                                                                               \
          "  wfe\n"                                                                            \
          "  b 2b\n"                                                                           \
          ".size wz_core_entry, . - wz_core_entry\n"                                           \
          ".popsection\n");                                                                   \
  WZ_NEEDS_EXTERNAL("WZ_CORE_ENTRY", core_fn)

#define WZ_PSCI_CPU_ON 0xC4000003u   /* PSCI 1.1 (Arm DEN 0022): CPU_ON, SMC64 range */
#define WZ_SPIN_TABLE 0xD8u          /* the Raspberry Pi firmware's release words: 0xD8 + 8 n */

static inline int64_t wz_psci_cpu_on(uint64_t target, void (*entry)(void), uint64_t context, int hvc)
{
  register uint64_t x0 __asm__("x0") = WZ_PSCI_CPU_ON;
  register uint64_t x1 __asm__("x1") = target;
  register uint64_t x2 __asm__("x2") = (uint64_t)(uintptr_t)entry;
  register uint64_t x3 __asm__("x3") = context;
  if (hvc)
    __asm__ volatile("hvc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory");
  else
    __asm__ volatile("smc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory");
  return (int64_t)x0;
}

/* How the other cores are started on the platform the loader names (the contract's table):
 * "rpi" with the mini UART (UART record register shift 2: the Raspberry Pi 3 and 4) by the
 * firmware's spin table; "rpi" with the PL011 (the Pi 5) by PSCI through SMC (through HVC when
 * the kernel runs at EL1, under a hypervisor); "uefi-psci-smc" through SMC, "uefi-psci-hvc"
 * through HVC; anything else (a "uefi" whose tables named no conduit): no way known. */
enum wz_core_start { WZ_CORES_UNKNOWN, WZ_CORES_SPIN_TABLE, WZ_CORES_PSCI_SMC, WZ_CORES_PSCI_HVC };

static inline enum wz_core_start wz_core_start_way(const wz_kip_page *page, const Kernel_options *options)
{
  if (wz_platform_is(page, "rpi")) {
    if (wz_uart_record(options).reg_shift != 0)
      return WZ_CORES_SPIN_TABLE;
    uint64_t el;
    __asm__ volatile("mrs %0, CurrentEL" : "=r"(el));
    return (el >> 2 & 3) == 1 ? WZ_CORES_PSCI_HVC : WZ_CORES_PSCI_SMC;
  }
  if (wz_platform_is(page, "uefi-psci-smc"))
    return WZ_CORES_PSCI_SMC;
  if (wz_platform_is(page, "uefi-psci-hvc"))
    return WZ_CORES_PSCI_HVC;
  return WZ_CORES_UNKNOWN;
}

/* Resets the machine the way docs/kernel-contract.md ("Resetting the machine") says, from what
 * the loader wrote, by the same reading of the platform as wz_core_start_way: the Raspberry Pi
 * 3 and 4 (platform_name "rpi", the mini UART: UART record register shift 2) by the power
 * management watchdog at the peripheral base (the UART's base with its low 24 bits clear) +
 * 0x100000, full reset after 10 ticks; everything else by PSCI SYSTEM_RESET through the conduit
 * that starts the cores.  Returns when it knows no way ("uefi": the firmware named no PSCI
 * conduit; the Pi 3 or 4 without a UART record) or the reset did not happen. */
static inline void wz_reset(const wz_kip_page *page, const Kernel_options *options)
{
  switch (wz_core_start_way(page, options)) {
  case WZ_CORES_SPIN_TABLE: {
    Kernel_uart_record u = wz_uart_record(options);
    if ((options->flags & KUART_FLAGS_ALWAYS) != KUART_FLAGS_ALWAYS || !u.base_address)
      return;
    wz_watchdog_reset((volatile uint32_t *)(uintptr_t)((u.base_address & ~0xFFFFFFull) + 0x100000));
    for (unsigned n = 0; n < 100000000; ++n)   /* the watchdog fires within microseconds */
      __asm__ volatile("" ::: "memory");
    return;
  }
  case WZ_CORES_PSCI_SMC:
    wz_psci_reset_smc();
    return;
  case WZ_CORES_PSCI_HVC:
    wz_psci_reset_hvc();
    return;
  case WZ_CORES_UNKNOWN:
    return;
  }
}


/* Fault reports (kit/wz_faults.c, compiled and linked with the kernel): points VBAR of the
 * kernel's level at the kit's vector table, which reports any exception on uart (null: the
 * UART the options record names, if any) and resets through wz_reset with kip and options.
 * The loader hands VBAR over as it found it (on the raw path 0, where an exception has no
 * handler), so a kernel that faults before this call, or without it, stops without a word. */
#ifdef __cplusplus
extern "C"
#endif
__attribute__((visibility("hidden"))) void wz_faults_install(const wz_kip_page *kip, const Kernel_options *options,
                                                             const Kernel_uart_record *uart);

/* Starts core number core (1 and up) at entry by wz_core_start_way: the spin table's release
 * word at 0xD8 + 8 core, cleaned to the point of coherency, then an event (the core finds x0 =
 * 0); or PSCI CPU_ON with the core's affinity in the field that numbers cores and the core's
 * number as context id (the core finds it in x0).  Returns 0 when the core was sent on its
 * way, PSCI's negative answer (-2: no such core), or -1 when no way is known. */
static inline int64_t wz_start_core(const wz_kip_page *page, const Kernel_options *options, unsigned core,
                                    void (*entry)(void))
{
  enum wz_core_start way = wz_core_start_way(page, options);
  if (way == WZ_CORES_UNKNOWN)
    return -1;
  if (way == WZ_CORES_SPIN_TABLE) {
    if (core < 1 || core > 3)
      return -2;
    volatile uint64_t *word = (volatile uint64_t *)(uintptr_t)(WZ_SPIN_TABLE + 8 * core);
    *word = (uint64_t)(uintptr_t)entry;
    __asm__ volatile("dc civac, %0\n\tdsb sy\n\tsev" : : "r"(word) : "memory");
    return 0;
  }
  uint64_t mpidr;
  __asm__ volatile("mrs %0, mpidr_el1" : "=r"(mpidr));
  return wz_psci_cpu_on(wz_core_target(mpidr, core), entry, core, way == WZ_CORES_PSCI_HVC);
}

#endif
