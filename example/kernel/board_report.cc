// The board report (board_report.h).  Every register is read as the architecture defines it
// (Arm ARM: MIDR_EL1, CNTFRQ_EL0, CLIDR_EL1, CSSELR_EL1 and CCSIDR_EL1, ID_AA64MMFR0_EL1,
// ID_AA64MMFR2_EL1, ID_AA64PFR0_EL1); the board revision comes from the VideoCore firmware's
// mailbox on the Raspberry Pi 3 and 4, since the kernel info page does not carry it.
#include "board_report.h"

#include "cores.h"
#include "report.h"

namespace {

#define SYSREG(name) ({ uint64_t v; asm volatile("mrs %0, " #name : "=r"(v)); v; })

struct Part
{
  unsigned number;
  const char *name;
};
// Arm's part numbers (MIDR_EL1 bits 4-15 with implementer 0x41).
constexpr Part arm_parts[] = {
  {0xd03, "Cortex-A53"}, {0xd04, "Cortex-A35"}, {0xd05, "Cortex-A55"}, {0xd07, "Cortex-A57"},
  {0xd08, "Cortex-A72"}, {0xd09, "Cortex-A73"}, {0xd0a, "Cortex-A75"}, {0xd0b, "Cortex-A76"},
  {0xd0c, "Neoverse-N1"}, {0xd0d, "Cortex-A77"},
};

void report_cpu(uint64_t midr)
{
  unsigned implementer = unsigned(midr >> 24) & 0xFF, part = unsigned(midr >> 4) & 0xFFF;
  const char *name = nullptr;
  for (const Part &p : arm_parts)
    if (implementer == 0x41 && p.number == part) name = p.name;
  out("board: cpu ");
  if (name)
    out("Arm ", name);
  else
    out("implementer ", hex(implementer, 2), " part ", hex(part, 3));
  out(" r", dec((midr >> 20) & 0xF), "p", dec(midr & 0xF), " (MIDR_EL1 ", hex(midr, 8), ")\n");
}

// One cache's geometry from CCSIDR_EL1 (64-bit layout with FEAT_CCIDX).
void report_cache(unsigned level, const char *kind, bool instruction, bool ccidx)
{
  uint64_t select = uint64_t(level - 1) << 1 | (instruction ? 1 : 0);
  asm volatile("msr csselr_el1, %0\n\tisb" : : "r"(select));
  uint64_t ccsidr = SYSREG(ccsidr_el1);
  uint64_t line = 16ull << (ccsidr & 7);
  uint64_t ways = (ccidx ? (ccsidr >> 3) & 0x1FFFFF : (ccsidr >> 3) & 0x3FF) + 1;
  uint64_t sets = (ccidx ? (ccsidr >> 32) & 0xFFFFFF : (ccsidr >> 13) & 0x7FFF) + 1;
  out("board: cache L", dec(level), " ", kind, ": ", dec(line * ways * sets / 1024), " KiB, ",
      dec(ways), " ways, ", dec(sets), " sets, ", dec(line), "-byte lines (CCSIDR_EL1 ",
      hex(ccsidr, 8), ")\n");
}

// Returns the number of cache levels CLIDR_EL1 names.
unsigned report_caches()
{
  uint64_t clidr = SYSREG(clidr_el1);
  bool ccidx = (SYSREG(S3_0_C0_C7_2) >> 20 & 0xF) != 0;  // ID_AA64MMFR2_EL1.CCIDX
  out("board: caches CLIDR_EL1 ", hex(clidr, 8), ", LoC ", dec((clidr >> 24) & 7), ", LoUU ",
      dec((clidr >> 27) & 7), "\n");
  unsigned level = 1;
  for (; level <= 7; ++level) {
    unsigned type = unsigned(clidr >> (3 * (level - 1))) & 7;
    if (type == 0) break;
    if (type == 3 || type == 1) report_cache(level, "instruction", true, ccidx);
    if (type == 3 || type == 2) report_cache(level, "data", false, ccidx);
    if (type == 4) report_cache(level, "unified", false, ccidx);
  }
  return level - 1;
}

void report_levels()
{
  uint64_t pfr0 = SYSREG(id_aa64pfr0_el1), mmfr0 = SYSREG(id_aa64mmfr0_el1);
  static const unsigned pa_bits[] = {32, 36, 40, 42, 44, 48, 52};
  unsigned range = mmfr0 & 0xF;
  out("board: physical address size ");
  if (range < sizeof pa_bits / sizeof pa_bits[0])
    out(dec(pa_bits[range]), " bits");
  else
    out("unknown");
  out(" (ID_AA64MMFR0_EL1.PARange ", dec(range), ")\n");
  unsigned el = unsigned(SYSREG(CurrentEL) >> 2) & 3;
  out("board: exception level EL", dec(el), ", below it");
  for (int n = int(el) - 1; n >= 0; --n)
    if ((pfr0 >> (4 * n)) & 0xF) out(" EL", dec(n));
  out(", implemented");
  for (unsigned n = 0; n < 4; ++n)
    if ((pfr0 >> (4 * n)) & 0xF) out(" EL", dec(n));
  out(" (ID_AA64PFR0_EL1 ", hex(pfr0, 16), ")\n");
}

// ---- The Raspberry Pi 3's and 4's VideoCore mailbox: the board revision.

struct alignas(64) Mailbox_message
{
  uint32_t words[8];
};
Mailbox_message message;

void clean_message()
{
  asm volatile("dc civac, %0\n\tdsb sy" : : "r"(&message) : "memory");
}

// The revision code by the property channel, or 0 when the firmware did not answer in time.
// The mailbox lies in the peripherals the mini UART belongs to (the UART's base with its low 24
// bits clear, as the watchdog of wz_reset).
uint32_t board_revision(uint64_t uart_base)
{
  volatile uint32_t *mbox = reinterpret_cast<volatile uint32_t *>((uart_base & ~0xFFFFFFull) + 0xB880);
  constexpr unsigned read = 0x00 / 4, status0 = 0x18 / 4, write = 0x20 / 4, status1 = 0x38 / 4;
  constexpr uint32_t full = 1u << 31, empty = 1u << 30, channel = 8;
  constexpr uint32_t get_board_revision = 0x00010002, answered = 0x80000000;
  message = {{8 * 4, 0, get_board_revision, 4, 0, 0, 0, 0}};
  clean_message();
  for (unsigned n = 0; n < 1000000 && !(mbox[status0] & empty); ++n) (void)mbox[read];
  unsigned n = 0;
  for (; n < 1000000 && (mbox[status1] & full); ++n) {}
  if (n == 1000000) return 0;
  uint32_t data = uint32_t(reinterpret_cast<uintptr_t>(&message)) | channel;
  mbox[write] = data;
  for (n = 0; n < 10000000; ++n) {
    if (mbox[status0] & empty) continue;
    if (mbox[read] == data) break;
  }
  clean_message();
  volatile uint32_t *w = message.words;
  return n < 10000000 && w[1] == answered ? w[5] : 0;
}

uint64_t ram_mib(const wz_kip_page *page)
{
  uint64_t bytes = 0;
  for (unsigned i = 0; i < wz_memory_descriptors(page); ++i) {
    const Mem_desc &d = page->descriptors[i];
    if ((d.low & 0xF) == MEM_DESC_CONVENTIONAL)
      bytes += d.high + 1 - (d.low & ~0x3FFull);
  }
  return bytes >> 20;
}

} // namespace

void board_report(const wz_kip_page *page, const Kernel_options *options, uint64_t timer_at_entry,
                  Board_check *check)
{
  out("board report (paste it whole into a bug report):\n");
  report_cpu(SYSREG(midr_el1));
  uint64_t frequency = SYSREG(cntfrq_el0);
  out("board: timer CNTFRQ_EL0 ", dec(frequency), " Hz\n");
  check(frequency != 0, "the generic timer's frequency (CNTFRQ_EL0) is set");
  check(report_caches() > 0, "CLIDR_EL1 names a cache level");
  report_levels();
  if (frequency)
    out("board: loader from reset to the kernel entry ", dec(timer_at_entry * 1000000 / frequency),
        " us (", dec(timer_at_entry), " ticks)\n");

  uint64_t ram = ram_mib(page);
  if (wz_core_start_way(page, options) == WZ_CORES_SPIN_TABLE) {
    uint32_t code = board_revision(wz_uart_record(options).base_address);
    check(code != 0, "the firmware's mailbox answers the board revision");
    // New-style codes (bit 23) give the memory as 256 MiB << bits 20-22.
    uint64_t memory = code & (1u << 23) ? 256ull << ((code >> 20) & 7) : 0;
    out("board: revision ", hex(code, 8), ", memory ", dec(memory), " MiB by the revision, ",
        dec(ram), " MiB RAM in the kernel info page\n");
    check(!memory || ram <= memory, "the kernel info page's RAM fits the board's memory");
  } else {
    out("board: revision none (the firmware's mailbox is the Raspberry Pi 3's and 4's), ",
        dec(ram), " MiB RAM in the kernel info page\n");
  }
  const Core_seen *cores;
  unsigned count = cores_seen(&cores);
  for (unsigned i = 0; i < count; ++i)
    out("board: core ", dec(i), " mpidr ", hex(cores[i].mpidr, 8), " EL", dec(cores[i].el), "\n");
}
