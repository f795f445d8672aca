// The loader's exception vectors and report (vectors.S, exception_report.target.cc) driven by
// real exceptions on raspi3b: a table of kinds, each raised once; the report is recorded
// through a fake console and compared with values from the architecture (exception classes
// and fault status codes of ESR, the vector taken) and from this program's own link (where
// each exception was raised).  The report's reset comes back here and starts the next case.
// Also: VBAR given back as found, the key wait bounded (30 s on the core's counter), the ways
// out without a console (before the console, before the relocation, inside the report, inside
// the report's own way out): a line through the bare UART write, which writes to the mini UART
// for the test script to see, then the board's reset.  Reports on the mini UART, then resets
// through the watchdog.
#include <stddef.h>
#include <stdint.h>

#include "bare_report.h"
#include "console.h"
#include "counter_wait.h"
#include "exception_vectors.h"
#include "fault_exit.h"
#include "image_info.h"
#include "panic.h"
#include "region.h"
#include "uart.h"

using bare::print;

extern "C" {
void cause_data_abort();
void cause_instruction_abort();
void cause_undefined();
void cause_broken_stack();
void cause_alignment_fault();
void cause_serror();
void alignment_checks_off();
extern char data_word[];
[[noreturn]] void continue_at(uint64_t sp, void (*f)());
extern char __image_base[], __loader_end[];
}

namespace {

// ---- What the report needs from the rest of the loader, faked.

char recorded[4096];
unsigned recorded_len;
bool fault_in_next_write;
bool console_missing;
bool fault_in_bare_write;
char bare_recorded[256];  // what the ways out without a console sent
unsigned exit_depth;      // exception_state.depth when fault_exit_reset came

// Keys: char_avail answers true from poll number key_at on (0: never).
struct Key_uart : Uart
{
  unsigned long polls = 0, key_at = 0, reads = 0;
  bool start(const Register_block *) override { return true; }
  void shutdown() override {}
  bool change_mode(unsigned, unsigned) override { return true; }
  uint64_t first_poll = 0, last_poll = 0;  // the core's counter at the first and last poll
  int get_char(bool) override { ++reads; return 'k'; }
  bool char_avail() override
  {
    last_poll = counter_now();
    if (!polls++)
      first_poll = last_poll;
    return key_at && polls >= key_at;
  }
  int write(const char *, unsigned long count, bool) override { return int(count); }
  bool enable_rx_irq(bool) override { return false; }
} key_uart;

Region module_region;  // set by check_main: there are no static initialisers here

} // namespace

// No static destructors run here (and no initialisers: nothing registers them).
extern "C" {
void *__dso_handle;
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }
}
void operator delete(void *, unsigned long) {}

extern "C" void *memcpy(void *d, const void *s, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    static_cast<char *>(d)[i] = static_cast<const char *>(s)[i];
  return d;
}
extern "C" void *memset(void *d, int c, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    static_cast<char *>(d)[i] = char(c);
  return d;
}

Uart *stdout_uart() { return console_missing ? nullptr : &key_uart; }

// The board's way out as the raspi3b's: its mini UART, written by the real bare write, and a
// reset that comes back here (fault_exit_reset below).
Fault_exit fault_exit_for_core()
{
  return Fault_exit{Bare_uart::mini_uart, 0x3F215040, Fault_exit::pm_watchdog, 0x3F000000};
}

Fault_exit fault_exit_from_firmware() { return fault_exit_for_core(); }

void fault_exit_line(Fault_exit const &exit, const char *line)
{
  if (fault_in_bare_write) {
    fault_in_bare_write = false;
    *reinterpret_cast<volatile uint64_t *>(0x8000000000) = 0;
  }
  unsigned n = 0;
  while (line[n] && n < sizeof bare_recorded - 1)
    bare_recorded[n] = line[n], ++n;
  bare_recorded[n] = 0;
  bare_uart_write(exit.uart, exit.uart_base, line);
}

ssize_t console_write(int, const void *buffer, size_t count)
{
  if (fault_in_next_write) {
    fault_in_next_write = false;
    *reinterpret_cast<volatile uint64_t *>(0x8000000000) = 0;
  }
  for (size_t i = 0; i < count && recorded_len < sizeof recorded - 1; ++i)
    recorded[recorded_len++] = static_cast<const char *>(buffer)[i];
  recorded[recorded_len] = 0;
  return ssize_t(count);
}

uint64_t loader_base() { return reinterpret_cast<uint64_t>(__image_base); }
uint64_t loader_own_end() { return reinterpret_cast<uint64_t>(__loader_end); }

const char exit_prompt[] = "\n\e[1mKey press reboots...\e[m";
const char exit_rebooting[] = "Rebooting.\n\n";

Region::Region(uint64_t begin, uint64_t end, const char *name, Type type, int16_t sub_type,
               bool kip_flag)
  : _begin(begin), _end(end), _name(name), _type(type), _sub_type(uint8_t(sub_type)),
    _kip_flag(kip_flag)
{}
Region_list regions_list;
Region *Region_list::find(Region const &r)
{
  return r.overlaps(module_region) ? &module_region : nullptr;
}

namespace {

// ---- The cases.

size_t length(const char *s)
{
  size_t n = 0;
  while (s[n])
    ++n;
  return n;
}

bool starts_with(const char *s, const char *prefix)
{
  for (; *prefix; ++s, ++prefix)
    if (*s != *prefix)
      return false;
  return true;
}

const char *find(const char *hay, const char *needle)
{
  for (; *hay; ++hay)
    if (starts_with(hay, needle))
      return hay;
  return nullptr;
}


// The 16 hex digits behind the first "after" in text (the recorded report when not given).
uint64_t hex_in(const char *text, const char *after)
{
  const char *p = find(text, after);
  if (!p)
    return ~0ull;
  p += length(after);
  uint64_t v = 0;
  for (int i = 0; i < 16; ++i)
    v = v << 4 | uint64_t(p[i] <= '9' ? p[i] - '0' : p[i] - 'a' + 10);
  return v;
}

// A line to look for, built from pieces.
struct Text
{
  char buf[160];
  unsigned used = 0;
  Text &add(const char *s)
  {
    while (*s && used < sizeof buf - 1)
      buf[used++] = *s++;
    buf[used] = 0;
    return *this;
  }
  Text &hex(uint64_t v)
  {
    unsigned digits = 1;
    while (digits < 16 && v >> (4 * digits))
      ++digits;
    add("0x");
    for (unsigned i = digits; i-- > 0 && used < sizeof buf - 1;)
      buf[used++] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
    buf[used] = 0;
    return *this;
  }
};

uint64_t odd_address()
{
  static uint64_t words[2];
  return reinterpret_cast<uint64_t>(words) + 1;
}

// How a case leaves the handler: through the report with its prompt, or one of the ways out
// without a console.
enum Way
{
  report,          // the console report, the prompt, platform_reset_now
  in_report,       // the report's console write faults: the fixed line, the reset
  in_way_out,      // that line's bare write faults too: the reset without a line
  no_console,      // no console yet: the one line, the reset
  not_relocated,   // the vectors not ready yet: the one line, the reset
};

struct Case
{
  const char *name;
  void (*cause)();
  const char *symbol;       // the routine's name in the symbol table
  const char *first_line;   // the report's first line: kind, class, fault status
  unsigned ec, fsc;         // ESR bits 31-26 and, for aborts, 5-0 (fsc ~0u: not an abort)
  uint64_t (*far)();        // the faulting address (null: not checked)
  uint64_t elr_offset;      // ELR - the routine's address (~0: anywhere in the routine)
  const char *place;        // null: ELR lies in the routine, at elr_offset
  unsigned long key_at;     // the poll that sees a key (0: none, the wait runs out)
  Way way;
};

uint64_t far_nothing() { return 0x8000000000; }

void jump_to_data() { reinterpret_cast<void (*)()>(data_word)(); }

// Architecture: EC 0x25 data abort and 0x21 instruction abort without a change of level, 0x00
// unknown reason, 0x2f SError; fault status 0x10 synchronous external abort, 0x21 alignment
// fault.  Vector 0x200 is synchronous from the current level with SP_ELx, 0x380 SError there.
const Case cases[] = {
  {"data abort", cause_data_abort, "cause_data_abort",
   "\nException at EL2 (synchronous, current level, SP_ELx): data abort (EC 0x25), "
   "external abort (FSC 0x10)\n", 0x25, 0x10, far_nothing, 4, nullptr, 1, report},
  {"instruction abort", cause_instruction_abort, "cause_instruction_abort",
   "\nException at EL2 (synchronous, current level, SP_ELx): instruction abort (EC 0x21), "
   "external abort (FSC 0x10)\n", 0x21, 0x10, far_nothing, 0,
   "  ELR lies in kernel.elf [0x8000000000, 0x8000000fff] at +0x0\n", 3, report},
  {"undefined instruction", cause_undefined, "cause_undefined",
   "\nException at EL2 (synchronous, current level, SP_ELx): undefined instruction "
   "(unknown reason) (EC 0x0)\n", 0x00, ~0u, nullptr, 0, nullptr, 0, report},
  {"undefined instruction with a broken stack", cause_broken_stack, "cause_broken_stack",
   "\nException at EL2 (synchronous, current level, SP_ELx): undefined instruction "
   "(unknown reason) (EC 0x0)\n", 0x00, ~0u, nullptr, 8, nullptr, 2, report},
  {"alignment fault with the MMU off", cause_alignment_fault, "cause_alignment_fault",
   "\nException at EL2 (synchronous, current level, SP_ELx): data abort (EC 0x25), "
   "alignment fault (FSC 0x21)\n", 0x25, 0x21, odd_address, 16, nullptr, 1, report},
  {"undefined instruction in read-only data", jump_to_data, nullptr,
   "\nException at EL2 (synchronous, current level, SP_ELx): undefined instruction "
   "(unknown reason) (EC 0x0)\n", 0x00, ~0u, nullptr, 0, "in the loader's data", 1, report},
  {"exception inside the report", cause_undefined, "cause_undefined", "", ~0u, ~0u, nullptr,
   0, nullptr, 1, in_report},
  {"exception inside the report's way out", cause_undefined, "cause_undefined", "", ~0u, ~0u,
   nullptr, 0, nullptr, 1, in_way_out},
  {"undefined instruction before the console", cause_undefined, "cause_undefined",
   "\nException before the console (ESR ", 0x00, ~0u, nullptr, 0, nullptr, 1, no_console},
  {"data abort before the relocation", cause_data_abort, "cause_data_abort",
   "\nException before the loader was relocated (ESR ", 0x25, 0x10, far_nothing, 4, nullptr, 1,
   not_relocated},
  {"SError", cause_serror, "cause_serror",
   "\nException at EL1 (SError, current level, SP_ELx): SError (EC 0x2f)\n", 0x2f, ~0u,
   nullptr, ~0ull, nullptr, 1, report},
};
constexpr unsigned case_count = sizeof cases / sizeof cases[0];

unsigned current;
unsigned faults;
uint64_t stack_top;

void fault(const char *what)
{
  print("  FAULT: ");
  print(what);
  print("\n");
  ++faults;
}

void expect_text(const char *text, const char *in = recorded)
{
  if (!find(in, text)) {
    fault("missing text:");
    print(text);
    print("\n");
  }
}

void show_report()
{
  for (const char *p = recorded; *p; ++p) {
    if (*p == '\n')
      bare::put('\r');
    bare::put(*p == '\e' ? '^' : *p);
  }
}

// The one line of a way out without a console: registers as 16 hex digits, the place in the
// loader, as the architecture and this program's link say.
void judge_bare_line(Case const &c)
{
  uint64_t const at = reinterpret_cast<uint64_t>(c.cause) + c.elr_offset;
  uint64_t const esr_class = uint64_t(c.ec) << 26 | 1u << 25;  // IL: a 32-bit instruction
  Text want;
  want.add(c.first_line);
  if (!starts_with(bare_recorded, want.buf) || hex_in(bare_recorded, "(ESR ") >> 25 != esr_class >> 25
      || hex_in(bare_recorded, ", ELR ") != at
      || (c.far && hex_in(bare_recorded, ", FAR ") != c.far()))
    fault("the line's registers");
  if (c.fsc != ~0u && (hex_in(bare_recorded, "(ESR ") & 0x3f) != c.fsc)
    fault("the line's fault status");
  expect_text(Text().add(", loader +").hex(at - loader_base()).add("): resetting\n").buf, bare_recorded);
}

// Judges cases[current] (the report's reset, or the way out's, lands here).
void judge()
{
  Case const &c = cases[current];
  print("case ");
  print(c.name);
  print(":");
  show_report();
  if (c.way != report) {
    unsigned const depth = c.way == in_report ? 2 : c.way == in_way_out ? 3 : 1;
    if (exit_depth != depth || exception_state.depth != depth)
      fault("the depth the way out came at");
    if (find(recorded, "Key press") || (c.way != in_report && c.way != in_way_out && recorded_len))
      fault("the console was written");
    if (c.way == in_report && !starts_with(bare_recorded, exception_in_report))
      fault("no fixed line");
    if (c.way == in_way_out && bare_recorded[0])
      fault("a line from the way out that faulted");
    if (c.way == no_console || c.way == not_relocated)
      judge_bare_line(c);
    return;
  }
  if (!starts_with(recorded, c.first_line))
    fault("first line");
  uint64_t esr = hex_in(recorded, "  ESR "), elr = hex_in(recorded, "  ELR "), far = hex_in(recorded, "  FAR ");
  if (((esr >> 26) & 0x3f) != c.ec)
    fault("ESR exception class");
  if (c.fsc != ~0u && (esr & 0x3f) != c.fsc)
    fault("ESR fault status");
  if (c.far && far != c.far())
    fault("FAR");
  uint64_t at = reinterpret_cast<uint64_t>(c.cause);
  if (!c.symbol) {
    if (elr != reinterpret_cast<uint64_t>(data_word))
      fault("ELR");
    expect_text(Text().add("  ELR lies in the loader at +").hex(elr - loader_base()).add(", ")
                  .add(c.place).add("\n").buf);
  } else if (c.place) {
    expect_text(c.place);
  } else if (c.elr_offset != ~0ull) {
    if (elr != at + c.elr_offset)
      fault("ELR");
    expect_text(Text().add("  ELR lies in the loader at +").hex(elr - loader_base())
                  .add(", in ").add(c.symbol).add(" +").hex(c.elr_offset).add("\n").buf);
  } else {
    if (elr <= at || elr >= at + 64)
      fault("ELR outside the routine");
    expect_text(Text().add(", in ").add(c.symbol).add(" +").buf);
  }
  expect_text("\n\n\e[1mKey press reboots...\e[m\n");
  if (!find(recorded, "\e[m\nRebooting.\n\n"))
    fault("no \"Rebooting.\" behind the prompt");
  if (c.key_at ? key_uart.polls != c.key_at || key_uart.reads != 1 : key_uart.reads != 0)
    fault("the key wait");
  // Without a key the prompt waits the 30 s the documents state, on the core's counter.
  uint64_t const waited = key_uart.last_poll - key_uart.first_poll, hz = counter_frequency();
  if (!c.key_at && (waited < 29 * hz || waited > 31 * hz))
    fault("the key wait's length");
}

void run_case();

[[noreturn]] void next_case()
{
  judge();
  ++current;
  continue_at(stack_top, run_case);
}

} // namespace

// The report's reset and the ways' out: judge the case, then the next one on a fresh stack.
void platform_reset_now() { next_case(); }

void fault_exit_reset(Fault_exit const &)
{
  exit_depth = exception_state.depth;
  next_case();
}

namespace {

void finish()
{
  print(faults ? "exception check: FAILED\n" : "exception check: passed\n");
  bare::reset();
  for (;;)
    ;
}

void run_case()
{
  if (current == case_count)
    finish();
  alignment_checks_off();
  Case const &c = cases[current];
  recorded_len = 0;
  recorded[0] = 0;
  bare_recorded[0] = 0;
  exit_depth = 0;
  key_uart.polls = key_uart.reads = 0;
  key_uart.first_poll = key_uart.last_poll = 0;
  key_uart.key_at = c.key_at;
  fault_in_next_write = c.way == in_report || c.way == in_way_out;
  fault_in_bare_write = c.way == in_way_out;
  console_missing = c.way == no_console;
  exception_state.ready = c.way != not_relocated;
  exception_state.depth = 0;
  register uint64_t x0 asm("x0") = odd_address();
  asm volatile("blr %1" : "+r"(x0) : "r"(c.cause) : "x1", "x30", "memory");
  fault("no exception");
  ++current;
  run_case();
}

// VBAR of this level given back as found: a value the firmware could have left (2 KiB
// aligned), the table while installed, the value again after restore.
void check_install_and_restore()
{
  uint64_t found = 0x3b000800, now;
  asm volatile("msr vbar_el2, %0\n isb" : : "r"(found));
  exception_vectors_install();
  asm volatile("mrs %0, vbar_el2" : "=r"(now));
  if (now != reinterpret_cast<uint64_t>(exception_vectors))
    fault("VBAR is not the table after install");
  exception_vectors_restore();
  asm volatile("mrs %0, vbar_el2" : "=r"(now));
  if (now != found)
    fault("VBAR is not given back as found");
}

} // namespace

extern "C" void check_main()
{
  asm volatile("mov %0, sp" : "=r"(stack_top));
  print("exception check\n");
  module_region = Region(0x8000000000, 0x8000000fff, "kernel.elf -opt", Region::Kern);
  check_install_and_restore();
  exception_vectors_install();
  exception_state.ready = 1;
  run_case();
}
