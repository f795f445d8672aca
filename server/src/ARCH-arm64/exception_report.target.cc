// What an exception on the raw path prints, and the exit it then takes (exception_vectors.h).
// It runs on the handler's own stack and needs nothing the fault may have broken: no stdio
// buffer and no formatting library, only the console UART polled through the console layer,
// the symbol table, the regions list (read only) and the platform's reset.
#include <stdint.h>

#include "console.h"
#include "exception_text.h"
#include "exception_vectors.h"
#include "image_info.h"
#include "loader_symbols.h"
#include "panic.h"
#include "region.h"
#include "uart.h"

extern "C" char __text_end[];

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
    const Loader_symbol *s = elr < reinterpret_cast<uint64_t>(__text_end)
                               ? loader_symbol_at(elr - base) : nullptr;
    if (s)
      l.text(", in ").text(loader_symbol_names + s->name).text(" +")
       .number(elr - base - s->offset);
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
    for (unsigned long i = 0; i < exception_key_wait_polls; ++i)
      if (u->char_avail()) {
        u->get_char(false);
        break;
      }
  l.text(exit_rebooting).send();
  platform_reset_now();
}

} // namespace

extern "C" void report_exception(unsigned kind, unsigned depth)
{
  Registers r = read_registers();
  if (depth > 1) {
    Line l;
    l.text("\nException inside the exception report (ESR ").hex(r.esr).text(", ELR ")
     .hex(r.elr).text("): resetting\n").send();
    platform_reset_now();
  }
  report_kind(kind, r);
  report_place(r.elr);
  prompt_and_reset();
}
