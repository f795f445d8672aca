// What an exception on the raw path prints, and the exit it then takes (exception_vectors.h).
// It runs on the handler's own stack and needs nothing the fault may have broken: no stdio
// buffer and no formatting library, only the console UART polled through the console layer,
// the symbol table, the regions list (read only) and the platform's reset.  Without a console
// (before the image is relocated, before the platform made its UART the console) and inside
// the report itself it uses even less: the board's UART written bare and its reset, known
// from the core alone (fault_exit.h).
#include <stdint.h>

#include "console.h"
#include "counter_wait.h"
#include "exception_text.h"
#include "exception_vectors.h"
#include "fault_exit.h"
#include "image_info.h"
#include "loader_symbols.h"
#include "panic.h"
#include "region.h"
#include "uart.h"

namespace {

// One line of the report, built in place (by the formatter shared with the kernel kit's fault
// reports) and sent to the console in one write.
class Line
{
public:
  Line &text(const char *s)
  {
    exception_text_add(&t, s);
    return *this;
  }
  Line &hex(uint64_t v, unsigned digits = 16)
  {
    exception_text_hex(&t, v, digits);
    return *this;
  }
  Line &number(uint64_t v)  // hex without leading zeros, "0x" in front
  {
    exception_text_number(&t, v);
    return *this;
  }
  Line &word(const char *s, unsigned most)  // the first word of s, at most most characters
  {
    for (unsigned i = 0; s[i] && s[i] != ' ' && i < most && t.used < t.size; ++i)
      t.buf[t.used++] = s[i];
    return *this;
  }
  Exception_text *text_of() { return &t; }
  void send()
  {
    console_write(2, buf, t.used);
    t.used = 0;
  }
  // The line as a C string (for the bare UART).
  const char *c_str()
  {
    buf[t.used < sizeof buf ? t.used : sizeof buf - 1] = 0;
    return buf;
  }

private:
  char buf[200];
  Exception_text t{buf, sizeof buf, 0};
};

struct Registers
{
  unsigned el;
  uint64_t esr, elr, far, spsr;
};

#define READ_AT(el, r) ({ uint64_t v; asm volatile("mrs %0, " #r "_el" #el : "=r"(v)); v; })
#define READ_ALL(el) \
  Registers{el, READ_AT(el, esr), READ_AT(el, elr), READ_AT(el, far), READ_AT(el, spsr)}

Registers read_registers()
{
  uint64_t current_el;
  asm volatile("mrs %0, CurrentEL" : "=r"(current_el));
  switch ((current_el >> 2) & 3) {
  case 3: return READ_ALL(3);
  case 2: return READ_ALL(2);
  default: return READ_ALL(1);
  }
}

void report_kind(unsigned kind, Registers const &r)
{
  Line l;
  exception_text_kind(l.text_of(), kind, r.el, r.esr);
  l.send();
  exception_text_registers(l.text_of(), r.esr, r.elr, r.far, r.spsr);
  l.send();
}

// Where the exception came from: an offset in the loader and the function there, or the region
// (a loaded binary, a module) it lies in.
void report_place(uint64_t elr)
{
  Line l;
  uint64_t base = loader_base();
  if (elr >= base && elr < loader_own_end()) {
    l.text("  ELR lies in the loader at +").number(elr - base);
    if (const Loader_symbol *s = loader_symbol_at(elr - base))
      l.text(", in ").text(loader_symbol_names + s->name).text(" +")
       .number(elr - base - s->offset);
    else
      l.text(", in the loader's data");
    l.text("\n").send();
    return;
  }
  if (Region const *r = regions_list.find(Region::probe(elr, elr))) {
    l.text("  ELR lies in ").word(r->name() ? r->name() : "a region", 56).text(" [")
     .number(r->begin()).text(", ").number(r->end()).text("] at +").number(elr - r->begin())
     .text("\n").send();
    return;
  }
  l.text("  ELR lies outside the loader and every region it knows\n").send();
}

// The exit path's prompt, but with a bounded wait: no one may be at the console.
[[noreturn]] void prompt_and_reset()
{
  Line l;
  l.text(exit_prompt).text("\n").send();
  if (Uart *u = stdout_uart())
    if (wait_ms_for(exception_key_wait_s * 1000, [u] { return u->char_avail(); }))
      u->get_char(false);
  l.text(exit_rebooting).send();
  platform_reset_now();
}

// No console to report through: one line on the board's UART written bare, then its reset.
// Only what needs no relocation: numbers, no pointers from data.
[[noreturn]] void report_without_console(const char *when, Registers const &r, bool relocated)
{
  Fault_exit const exit = relocated ? fault_exit_from_firmware() : fault_exit_for_core();
  Line l;
  l.text("\nException ").text(when).text(" (ESR ").hex(r.esr).text(", ELR ").hex(r.elr)
   .text(", FAR ").hex(r.far);
  // loader_base() reads a relocated pointer: the image's bounds by address are taken here.
  uint64_t base, end;
  asm("adrp %0, __image_base\n add %0, %0, :lo12:__image_base" : "=r"(base));
  asm("adrp %0, __loader_end\n add %0, %0, :lo12:__loader_end" : "=r"(end));
  if (r.elr >= base && r.elr < end)
    l.text(", loader +").number(r.elr - base);
  l.text("): resetting\n");
  fault_exit_line(exit, l.c_str());
  fault_exit_reset(exit);
}

} // namespace

extern "C" void report_exception(unsigned kind, unsigned depth)
{
  // An exception inside this report (the console's write, the report's own code) or inside
  // the reset after it: the fixed line, or nothing, through the bare UART, then the reset.
  if (depth > 1) {
    Fault_exit const exit = fault_exit_for_core();
    if (depth == 2)
      fault_exit_line(exit, exception_in_report);
    fault_exit_reset(exit);
  }
  Registers r = read_registers();
  if (!stdout_uart())
    report_without_console("before the console", r, true);
  report_kind(kind, r);
  report_place(r.elr);
  prompt_and_reset();
}

extern "C" void report_early_exception(unsigned kind, unsigned depth)
{
  if (depth > 1)
    fault_exit_reset(fault_exit_for_core());
  report_without_console("before the loader was relocated", read_registers(), false);
}
