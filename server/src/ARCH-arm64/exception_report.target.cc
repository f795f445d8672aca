// What an exception on the raw path prints, and the exit it then takes (exception_vectors.h).
// It runs on the handler's own stack and needs nothing the fault may have broken: no stdio
// buffer and no formatting library, only the console UART polled through the console layer,
// the symbol table, the regions list (read only) and the platform's reset.
#include <stdint.h>

#include "console.h"
#include "exception_vectors.h"
#include "image_info.h"
#include "loader_symbols.h"
#include "panic.h"
#include "region.h"
#include "uart.h"

extern "C" char __text_end[];

namespace {

// One line of the report, built in place and sent to the console in one write.
class Line
{
public:
  Line &text(const char *s)
  {
    while (*s && used < sizeof buf)
      buf[used++] = *s++;
    return *this;
  }
  Line &hex(uint64_t v, unsigned digits = 16)
  {
    for (unsigned i = digits; i-- > 0 && used < sizeof buf;)
      buf[used++] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    return *this;
  }
  // Hex without leading zeros, "0x" in front.
  Line &number(uint64_t v)
  {
    unsigned digits = 1;
    while (digits < 16 && v >> (4 * digits))
      ++digits;
    return text("0x").hex(v, digits);
  }
  Line &word(const char *s, unsigned most)  // the first word of s, at most most characters
  {
    for (unsigned i = 0; s[i] && s[i] != ' ' && i < most && used < sizeof buf; ++i)
      buf[used++] = s[i];
    return *this;
  }
  void send()
  {
    console_write(2, buf, used);
    used = 0;
  }

private:
  char buf[200];
  unsigned used = 0;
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

// Exception classes (ESR bits 31-26) and fault status codes of aborts (bits 5-0), as the
// architecture defines them.
struct Name
{
  unsigned code;
  const char *name;
};
const Name exception_classes[] = {
  {0x00, "undefined instruction (unknown reason)"},
  {0x01, "trapped WFI or WFE"},
  {0x07, "trapped FP/SIMD access"},
  {0x0e, "illegal execution state"},
  {0x15, "SVC"},
  {0x16, "HVC"},
  {0x17, "SMC"},
  {0x18, "trapped system register access or instruction"},
  {0x20, "instruction abort from a lower level"},
  {0x21, "instruction abort"},
  {0x22, "PC alignment fault"},
  {0x24, "data abort from a lower level"},
  {0x25, "data abort"},
  {0x26, "SP alignment fault"},
  {0x2c, "floating-point exception"},
  {0x2f, "SError"},
  {0x30, "breakpoint from a lower level"},
  {0x31, "breakpoint"},
  {0x32, "software step from a lower level"},
  {0x33, "software step"},
  {0x34, "watchpoint from a lower level"},
  {0x35, "watchpoint"},
  {0x3c, "BRK instruction"},
};
const Name fault_status[] = {
  {0x00, "address size fault, level 0"}, {0x01, "address size fault, level 1"},
  {0x02, "address size fault, level 2"}, {0x03, "address size fault, level 3"},
  {0x04, "translation fault, level 0"},  {0x05, "translation fault, level 1"},
  {0x06, "translation fault, level 2"},  {0x07, "translation fault, level 3"},
  {0x09, "access flag fault, level 1"},  {0x0a, "access flag fault, level 2"},
  {0x0b, "access flag fault, level 3"},  {0x0d, "permission fault, level 1"},
  {0x0e, "permission fault, level 2"},   {0x0f, "permission fault, level 3"},
  {0x10, "external abort"},              {0x14, "external abort on a table walk, level 0"},
  {0x15, "external abort on a table walk, level 1"},
  {0x16, "external abort on a table walk, level 2"},
  {0x17, "external abort on a table walk, level 3"},
  {0x21, "alignment fault"},             {0x30, "TLB conflict abort"},
};

template <unsigned n>
const char *name_of(const Name (&table)[n], unsigned code)
{
  for (Name const &e : table)
    if (e.code == code)
      return e.name;
  return nullptr;
}

const char *const groups[] = {"current level, SP_EL0", "current level, SP_ELx",
                              "lower level, AArch64", "lower level, AArch32"};
const char *const types[] = {"synchronous", "IRQ", "FIQ", "SError"};

void report_kind(unsigned kind, Registers const &r)
{
  Line l;
  l.text("\nException at EL").hex(r.el, 1).text(" (").text(types[kind & 3]).text(", ")
   .text(groups[(kind >> 2) & 3]).text(")");
  bool has_class = (kind & 3) == 0 || (kind & 3) == 3;  // interrupts leave ESR as it was
  if (has_class) {
    unsigned ec = unsigned(r.esr >> 26) & 0x3f;
    const char *name = name_of(exception_classes, ec);
    l.text(": ").text(name ? name : "exception class").text(" (EC ").number(ec).text(")");
    if (ec == 0x20 || ec == 0x21 || ec == 0x24 || ec == 0x25) {
      unsigned fsc = unsigned(r.esr) & 0x3f;
      const char *fault = name_of(fault_status, fsc);
      l.text(", ").text(fault ? fault : "fault").text(" (FSC ").number(fsc).text(")");
    }
  }
  l.text("\n").send();
  l.text("  ESR ").hex(r.esr).text("  ELR ").hex(r.elr).text("  FAR ").hex(r.far)
   .text("  SPSR ").hex(r.spsr).text("\n").send();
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
