/*
 * The kernel kit's fault reports: an exception vector table that a kernel installs with one
 * call, wz_faults_install (wz_kernel.h; assembly kernels: wz_kernel_asm.h).  On any exception
 * taken at the kernel's level it prints on the kernel's UART what was taken (kind, level, ESR
 * with the exception class and fault status by name, ELR, FAR, SPSR) and where ELR lies (the
 * function, when the kernel links a symbol table made by scripts/symbol-table.py --kernel),
 * then resets the machine through wz_reset.
 *
 * Nothing here trusts what the fault may have broken: the report runs on a stack of its own,
 * writes the UART by polling with bounded waits (wz_uart_putc) and formats into a buffer on
 * that stack.  An exception inside the report is counted: the second prints one short line and
 * resets, a third (that line faulted too: a UART that is none) only resets, and a fourth (the
 * reset itself faulted) stops the core in WFE instead of looping through the vectors.  One core
 * reports at a time; a core that faults while another reports is the second exception.
 *
 * Compile and link this file with the kernel (the kit's flags); it is C and C++.
 */
#include "wz_kernel.h"

#include "exception_text.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WZ_HIDDEN __attribute__((visibility("hidden")))
#define WZ_FAULT_STACK 0x1000   /* per depth: the report, then a fault inside it */

/* What the report speaks on and resets with, set by wz_faults_install. */
static const wz_kip_page *fault_kip;
static const Kernel_options *fault_options;
static Kernel_uart_record fault_uart;
/* The vectors' own state; external names (hidden), which C++ leaves unmangled in extern "C". */
__attribute__((aligned(16))) uint8_t wz_fault_stacks[2 * WZ_FAULT_STACK] WZ_HIDDEN;
uint32_t wz_fault_depth WZ_HIDDEN;

/* The symbol table a kernel may link (scripts/symbol-table.py --kernel): function offsets from
 * _start, ascending, the last row the end of the last function (its name empty).  Without one
 * the weak empty table below stands. */
typedef struct
{
  uint32_t offset, name;
} wz_symbol;
extern const uint32_t wz_symbol_count WZ_HIDDEN;
extern const wz_symbol wz_symbols[] WZ_HIDDEN;
extern const char wz_symbol_names[] WZ_HIDDEN;
extern const uint64_t wz_symbol_base WZ_HIDDEN;   /* _start's address as linked */
extern char _start[] WZ_HIDDEN;
extern char wz_fault_vectors[] WZ_HIDDEN;

/* Sixteen entries of 0x80 bytes (VBAR + kind * 0x80: current level with SP_EL0, with SP_ELx,
 * lower level AArch64, AArch32; each synchronous, IRQ, FIQ, SError).  Each puts its kind in x0;
 * the common path counts the depth, takes the stack of that depth and calls the report, which
 * does not return. */
__asm__(".pushsection .text.wz_faults, \"ax\"\n"
        "  .balign 2048\n"
        "  .globl wz_fault_vectors\n"
        "  .hidden wz_fault_vectors\n"
        "wz_fault_vectors:\n"
        "  .irp kind, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15\n"
        "  .balign 128\n"
        "  mov x0, #\\kind\n"
        "  b wz_fault_entry\n"
        "  .endr\n"
        "wz_fault_entry:\n"
        "  adrp x1, wz_fault_depth\n"
        "  add x1, x1, :lo12:wz_fault_depth\n"
        "  ldr w2, [x1]\n"
        "  add w2, w2, #1\n"
        "  str w2, [x1]\n"
        "  cmp w2, #3\n"
        "  b.hi 9f\n"
        "  mov w4, #2\n"
        "  cmp w2, w4\n"
        "  csel w4, w2, w4, lo\n"          /* the third takes the second's stack: that one is over */
        "  adrp x3, wz_fault_stacks\n"
        "  add x3, x3, :lo12:wz_fault_stacks\n"
        "  add x3, x3, x4, lsl #12\n"      /* the top of that stack (WZ_FAULT_STACK) */
        "  mov sp, x3\n"
        "  mov w1, w2\n"
        "  bl wz_fault_report\n"
        "9:\n"
        "  wfe\n"
        "  b 9b\n"
        ".popsection\n"
        "  .weak wz_symbol_count, wz_symbols, wz_symbol_names, wz_symbol_base\n"
        "  .type wz_symbol_count, %object\n"
        "  .type wz_symbols, %object\n"
        "  .type wz_symbol_names, %object\n"
        "  .type wz_symbol_base, %object\n"
        ".pushsection .rodata.wz_no_symbols, \"a\"\n"
        "  .balign 8\n"
        "wz_symbol_base:\n"
        "  .quad 0\n"
        "wz_symbol_count:\n"
        "wz_symbols:\n"
        "wz_symbol_names:\n"
        "  .long 0\n"
        ".popsection\n");
WZ_ASSERT(WZ_FAULT_STACK == 1 << 12, "the vectors' stack step (lsl #12)");

static void fault_send(Exception_text *t)
{
  for (unsigned i = 0; i < t->used; ++i) {
    if (t->buf[i] == '\n')
      wz_uart_putc(&fault_uart, '\r');
    wz_uart_putc(&fault_uart, t->buf[i]);
  }
  t->used = 0;
}

/* Where ELR lies: its address as linked and the function there, from the symbol table. */
static void fault_place(Exception_text *t, uint64_t elr)
{
  uint64_t start = (uint64_t)(uintptr_t)_start;
  if (!wz_symbol_count) {
    exception_text_add(t, "  ELR lies at ");
    if (elr >= start) {
      exception_text_add(t, "_start +");
      exception_text_number(t, elr - start);
    } else {
      exception_text_add(t, "_start -");
      exception_text_number(t, start - elr);
    }
    exception_text_add(t, " (a linked symbol table names the function: scripts/symbol-table.py --kernel)\n");
    return;
  }
  const wz_symbol *found = 0;
  for (uint32_t i = 0; i < wz_symbol_count && elr >= start && wz_symbols[i].offset <= elr - start; ++i)
    found = &wz_symbols[i];
  if (!found || !wz_symbol_names[found->name]) {
    exception_text_add(t, "  ELR lies outside the kernel's functions (_start at ");
    exception_text_number(t, start);
    exception_text_add(t, ")\n");
    return;
  }
  exception_text_add(t, "  ELR lies in the kernel at ");
  exception_text_number(t, elr - start + wz_symbol_base);
  exception_text_add(t, " as linked, in ");
  exception_text_add(t, wz_symbol_names + found->name);
  exception_text_add(t, " +");
  exception_text_number(t, elr - start - found->offset);
  exception_text_add(t, "\n");
}

#define WZ_READ(r) ({ uint64_t v; __asm__ volatile("mrs %0, " #r : "=r"(v)); v; })

__attribute__((used, noreturn)) void wz_fault_report(unsigned kind, unsigned depth)
{
  uint64_t el = WZ_READ(CurrentEL) >> 2 & 3, esr, elr, far, spsr;
  if (el == 3)
    esr = WZ_READ(esr_el3), elr = WZ_READ(elr_el3), far = WZ_READ(far_el3), spsr = WZ_READ(spsr_el3);
  else if (el == 2)
    esr = WZ_READ(esr_el2), elr = WZ_READ(elr_el2), far = WZ_READ(far_el2), spsr = WZ_READ(spsr_el2);
  else
    esr = WZ_READ(esr_el1), elr = WZ_READ(elr_el1), far = WZ_READ(far_el1), spsr = WZ_READ(spsr_el1);
  char buf[200];
  Exception_text t = {buf, sizeof buf, 0};
  if (depth > 2) {
    wz_reset(fault_kip, fault_options);
    for (;;)
      __asm__ volatile("wfe");
  }
  if (depth > 1) {
    exception_text_add(&t, "\nException inside the kernel's fault report (ESR ");
    exception_text_hex(&t, esr, 16);
    exception_text_add(&t, ", ELR ");
    exception_text_hex(&t, elr, 16);
    exception_text_add(&t, "): resetting\n");
    fault_send(&t);
  } else {
    exception_text_kind(&t, kind, (unsigned)el, esr);
    fault_send(&t);
    exception_text_registers(&t, esr, elr, far, spsr);
    fault_send(&t);
    fault_place(&t, elr);
    fault_send(&t);
    exception_text_add(&t, "Kernel fault report: resetting\n");
    fault_send(&t);
  }
  wz_reset(fault_kip, fault_options);
  exception_text_add(&t, "Kernel fault report: no reset known for this platform (or it did not happen); stopped\n");
  fault_send(&t);
  for (;;)
    __asm__ volatile("wfe");
}

void wz_faults_install(const wz_kip_page *kip, const Kernel_options *options, const Kernel_uart_record *uart)
{
  fault_kip = kip;
  fault_options = options;
  /* Byte by byte: a copy of the packed record may become a call of memcpy, which a kernel need
   * not have. */
  const char *from = uart ? (const char *)uart : (const char *)options->uart;
  for (unsigned i = 0; i < sizeof fault_uart; ++i)
    ((volatile char *)&fault_uart)[i] = from[i];
  if (!uart) {
    if ((options->flags & KUART_FLAGS_ALWAYS) != KUART_FLAGS_ALWAYS || (options->flags & KOPT_NOSERIAL))
      fault_uart.base_address = 0;   /* no UART to speak on: the report only resets */
  }
  uint64_t vectors = (uint64_t)(uintptr_t)wz_fault_vectors;
  switch (WZ_READ(CurrentEL) >> 2 & 3) {
  case 3:
    __asm__ volatile("msr vbar_el3, %0\n\tisb" : : "r"(vectors) : "memory");
    break;
  case 2:
    __asm__ volatile("msr vbar_el2, %0\n\tisb" : : "r"(vectors) : "memory");
    break;
  default:
    __asm__ volatile("msr vbar_el1, %0\n\tisb" : : "r"(vectors) : "memory");
    break;
  }
}

#ifdef __cplusplus
}
#endif
