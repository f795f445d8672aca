// The copy phase's processor side (mmu.S) run at EL3, at EL2 below an EL3 monitor and at EL1
// below an EL2 monitor.  At each level the check sets non-reset values in the level's
// translation and FP/SIMD controls, reads them with mmu_read_state, turns the identity map and
// the caches on with mmu_enable and off with mmu_disable, and reads them again; last, the
// firmware exit's clean_caches_mmu_off (cache.S) runs with the MMU and caches on.  The monitors
// record every trapped instruction of the level below (what the architecture lets them trap:
// see monitor_trap) and perform it.  Reports on the mini UART (the records, the states), which
// the test compares with the sequence the architecture requires; then resets.  First, at each
// level, the raw entry's exception vectors are installed and VBAR_ELn given back as found.
#include <stdint.h>

#include "bare_report.h"
#include "exception_vectors.h"
#include "identity_map.h"
#include "mmu.h"

extern "C" void drop_to(uint64_t el, void (*fn)(), uint64_t sp);
extern "C" char el2_vectors[];
extern "C" void clean_caches_mmu_off();

namespace {

using bare::print;

void hex(uint64_t v)
{
  print("0x");
  for (int shift = 60; shift >= 0; shift -= 4)
    bare::put("0123456789abcdef"[(v >> shift) & 0xf]);
}

#define READ(reg) ({ uint64_t v_; asm volatile("mrs %0, " #reg : "=r"(v_)); v_; })
#define WRITE(reg, v) asm volatile("msr " #reg ", %0\n isb" : : "r"(uint64_t(v)) : "memory")

struct Record
{
  uint64_t level, esr, value, elr;
};
// Well above the program and outside the range mmu_enable invalidates, [__data_start,
// __loader_end).
constexpr unsigned max_records = 80000;  // 2.5 MiB
Record *const records = reinterpret_cast<Record *>(0x1000000);
unsigned record_count;
bool records_lost;

// System register and instruction encodings (op0, op1, CRn, CRm, op2) as a trapped MSR, MRS or
// system instruction reports them in ESR (EC 0x18).
constexpr unsigned enc(unsigned op0, unsigned op1, unsigned crn, unsigned crm, unsigned op2)
{
  return op0 << 16 | op1 << 12 | crn << 8 | crm << 4 | op2;
}

// Performs the trapped access at the monitor's level; false for one it does not know.
bool perform(unsigned what, bool read, uint64_t &v)
{
#define REG(name, e) \
  case e: \
    if (read) \
      v = READ(name); \
    else \
      WRITE(name, v); \
    return true;
#define OP(text, e) \
  case e: \
    asm volatile(text : : "r"(v) : "memory"); \
    return true;
  switch (what) {
    REG(sctlr_el1, enc(3, 0, 1, 0, 0))
    REG(cpacr_el1, enc(3, 0, 1, 0, 2))
    REG(ttbr0_el1, enc(3, 0, 2, 0, 0))
    REG(ttbr1_el1, enc(3, 0, 2, 0, 1))
    REG(tcr_el1, enc(3, 0, 2, 0, 2))
    REG(mair_el1, enc(3, 0, 10, 2, 0))
    REG(amair_el1, enc(3, 0, 10, 3, 0))
    REG(contextidr_el1, enc(3, 0, 13, 0, 1))
    REG(cptr_el2, enc(3, 4, 1, 1, 2))
    OP("tlbi vmalle1", enc(1, 0, 8, 7, 0))
    OP("tlbi vmalle1is", enc(1, 0, 8, 3, 0))
    OP("tlbi vae1, %0", enc(1, 0, 8, 7, 1))
    OP("tlbi vae1is, %0", enc(1, 0, 8, 3, 1))
    OP("tlbi vale1, %0", enc(1, 0, 8, 7, 5))
    OP("tlbi vale1is, %0", enc(1, 0, 8, 3, 5))
    OP("ic iallu", enc(1, 0, 7, 5, 0))
    OP("ic ialluis", enc(1, 0, 7, 1, 0))
    OP("ic ivau, %0", enc(1, 3, 7, 5, 1))
    OP("dc ivac, %0", enc(1, 0, 7, 6, 1))
    OP("dc isw, %0", enc(1, 0, 7, 6, 2))
    OP("dc csw, %0", enc(1, 0, 7, 10, 2))
    OP("dc cisw, %0", enc(1, 0, 7, 14, 2))
    OP("dc cvac, %0", enc(1, 3, 7, 10, 1))
    OP("dc cvau, %0", enc(1, 3, 7, 11, 1))
    OP("dc civac, %0", enc(1, 3, 7, 14, 1))
  }
  return false;
#undef REG
#undef OP
}

} // namespace

// A trap from the level below: frame holds x0-x30 and a zero for register 31.  Records the
// trapped instruction with the value it wrote (or read), and performs it.  Anything else
// (another exception class, an instruction the monitor does not know) is recorded with value
// ~0 and skipped, and the test fails on it.
extern "C" void monitor_trap(uint64_t *frame, uint64_t esr, uint64_t elr, uint64_t level)
{
  uint64_t value = ~0ull;
  if (esr >> 26 == 0x18) {
    unsigned iss = unsigned(esr & 0x1ffffff);
    unsigned rt = (iss >> 5) & 31;
    bool read = iss & 1;
    unsigned what = enc((iss >> 20) & 3, (iss >> 14) & 7, (iss >> 10) & 15, (iss >> 1) & 15,
                        (iss >> 17) & 7);
    uint64_t v = frame[rt];
    if (perform(what, read, v)) {
      value = v;
      if (read && rt != 31)
        frame[rt] = v;
    }
  }
  if (record_count < max_records)
    records[record_count++] = {level, esr, value, elr};
  else
    records_lost = true;
}

namespace {

constexpr uint64_t sctlr_m = 1, sctlr_a = 2, sctlr_c = 4, sctlr_i = 1ull << 12,
                   sctlr_wxn = 1ull << 19;

// The non-reset values each level starts with, and what the phase asks for.  TCR: T0SZ 25,
// inner and outer write-back, inner shareable walks, 4 KiB granule, 40-bit output (QEMU's
// Cortex-A53); EL2 and EL3 with PS and RES1 bits 23 and 31, EL1 with IPS, EPD1 and TG1 4 KiB.
struct Level
{
  uint64_t mair, tcr, ttbr0, fp_control, want_tcr, want_fp, device_xn;
};
Level const levels[4] = {
    {},
    {0x0000bb4404ff0011, 0x0000000000800010, 0x000000003c001000, 0x0000000000100000,
     0x0000000280803519, 0x0000000000300000, 3ull << 53},
    {0x0000bb4404ff0022, 0x0000000080800020, 0x000000003c002000, 0x00000000000037ff,
     0x0000000080823519, 0x00000000000033ff, 1ull << 54},
    {0x0000bb4404ff0033, 0x0000000080800030, 0x000000003c003000, 0x0000000000000400,
     0x0000000080823519, 0x0000000000000000, 1ull << 54},
};

void set_start_values(unsigned el)
{
  Level const &l = levels[el];
  if (el == 3) {
    WRITE(mair_el3, l.mair);
    WRITE(tcr_el3, l.tcr);
    WRITE(ttbr0_el3, l.ttbr0);
    WRITE(cptr_el3, l.fp_control);
  } else if (el == 2) {
    WRITE(mair_el2, l.mair);
    WRITE(tcr_el2, l.tcr);
    WRITE(ttbr0_el2, l.ttbr0);
    WRITE(cptr_el2, l.fp_control);
    WRITE(cpacr_el1, 0x100000);  // the other level's trap control, which EL2 must not touch
  } else {
    WRITE(mair_el1, l.mair);
    WRITE(tcr_el1, l.tcr);
    WRITE(ttbr0_el1, l.ttbr0);
    WRITE(cpacr_el1, l.fp_control);
  }
}

void print_state(const char *what, unsigned el, Mmu_state const &s)
{
  print(what);
  print(" EL");
  print(uint64_t(el));
  print(": sctlr ");
  hex(s.sctlr);
  print(" tcr ");
  hex(s.tcr);
  print(" mair ");
  hex(s.mair);
  print(" ttbr0 ");
  hex(s.ttbr0);
  print(" fp ");
  hex(s.fp_control);
  print("\n");
}

uint64_t faults;

void fault(const char *what, unsigned el)
{
  ++faults;
  print("fault at EL");
  print(uint64_t(el));
  print(": ");
  print(what);
  print("\n");
}

volatile uint64_t scratch[512];

uint64_t vbar(unsigned el)
{
  return el == 1 ? READ(vbar_el1) : el == 2 ? READ(vbar_el2) : READ(vbar_el3);
}

void set_vbar(unsigned el, uint64_t v)
{
  if (el == 1)
    WRITE(vbar_el1, v);
  else if (el == 2)
    WRITE(vbar_el2, v);
  else
    WRITE(vbar_el3, v);
}

// The raw entry's vectors at this level: VBAR_ELn pointed at the table, then given back as
// found (a 2 KiB aligned value a previous stage could have left); the monitor's own VBAR after.
void check_vectors_given_back(unsigned el)
{
  uint64_t const kept = vbar(el), found = 0x3b000800;
  set_vbar(el, found);
  exception_vectors_install();
  if (vbar(el) != reinterpret_cast<uint64_t>(exception_vectors))
    fault("VBAR is not the loader's table after install", el);
  exception_vectors_restore();
  if (vbar(el) != found)
    fault("VBAR is not given back as found", el);
  set_vbar(el, kept);
}

void run_level(unsigned el)
{
  check_vectors_given_back(el);
  set_start_values(el);
  Level const &l = levels[el];
  Mmu_state saved;
  mmu_read_state(&saved);
  if (saved.mair != l.mair || saved.tcr != l.tcr || saved.ttbr0 != l.ttbr0
      || saved.fp_control != l.fp_control)
    fault("mmu_read_state does not read the level's registers", el);
  if (saved.sctlr & (sctlr_m | sctlr_c))
    fault("MMU or data cache on at the start", el);

  Identity_map::Builder map(page_table_pool, page_table_pool_size, 1ull << 40, l.device_xn);
  Identity_map::Range const ram{0, 0x3bffffff};
  Identity_map::Table *root = map.build(&ram, 1);
  if (!root) {
    fault("no map", el);
    return;
  }
  Mmu_state want = saved;
  want.sctlr = (saved.sctlr | sctlr_m | sctlr_c | sctlr_i) & ~(sctlr_a | sctlr_wxn);
  want.tcr = l.want_tcr;
  want.mair = 0xff00;
  want.ttbr0 = reinterpret_cast<uint64_t>(root);
  want.fp_control = l.want_fp;
  print_state("saved", el, saved);
  print_state("want", el, want);

  mmu_enable(&want);
  Mmu_state on;
  mmu_read_state(&on);
  for (unsigned i = 0; i < 512; ++i)
    scratch[i] = i * 0x9e3779b97f4a7c15ull;
  mmu_disable(&saved);

  Mmu_state after;
  mmu_read_state(&after);
  print_state("on", el, on);
  print_state("after", el, after);
  if (on.sctlr != want.sctlr || on.tcr != want.tcr || on.mair != want.mair
      || on.ttbr0 != want.ttbr0 || on.fp_control != want.fp_control)
    fault("the registers asked for are not in place after mmu_enable", el);
  if (after.sctlr != saved.sctlr || after.tcr != saved.tcr || after.mair != saved.mair
      || after.ttbr0 != saved.ttbr0 || after.fp_control != saved.fp_control)
    fault("the registers are not given back by mmu_disable", el);
  if (el == 2 && READ(cpacr_el1) != 0x100000)
    fault("CPACR_EL1 changed by the EL2 path", el);
  for (unsigned i = 0; i < 512; ++i)
    if (scratch[i] != i * 0x9e3779b97f4a7c15ull) {
      fault("data written with the caches on lost", el);
      break;
    }

  // The firmware exit's clean, from the MMU and caches on: they end off.
  mmu_enable(&want);
  clean_caches_mmu_off();
  Mmu_state cleaned;
  mmu_read_state(&cleaned);
  if (cleaned.sctlr != (want.sctlr & ~(sctlr_m | sctlr_c | sctlr_i)))
    fault("clean_caches_mmu_off leaves SCTLR other than with M, C and I clear", el);
  mmu_disable(&saved);
}

void report()
{
  for (unsigned i = 0; i < record_count; ++i) {
    Record const &r = records[i];
    print("trap ");
    print(r.level);
    print(" ");
    hex(r.esr);
    print(" ");
    hex(r.value);
    print(" ");
    hex(r.elr);
    print("\n");
  }
  // What the test needs to know the lines: the smallest data cache line and the geometry of
  // each data or unified cache level up to the level of coherency.
  uint64_t clidr = READ(clidr_el1);
  print("ctr ");
  hex(READ(ctr_el0));
  print(" clidr ");
  hex(clidr);
  print("\n");
  for (unsigned level = 0; level < ((clidr >> 24) & 7); ++level) {
    WRITE(csselr_el1, level << 1);
    print("ccsidr ");
    print(uint64_t(level));
    print(" ");
    hex(READ(ccsidr_el1));
    print("\n");
  }
  if (records_lost)
    fault("more traps than records", 0);
  print("mmu sequence check: ");
  print(faults);
  print(" faults\n");
  bare::reset();
}

void el1_main()
{
  run_level(1);
  report();
}

void el2_main()
{
  run_level(2);
  WRITE(vbar_el2, el2_vectors);
  // EL2 traps of EL1 (the Arm ARM's HCR_EL2 and CPTR_EL2): RW (31) EL1 is AArch64,
  // TRVM (30) and TVM (26) reads and writes of the translation controls, TTLB (25) TLB
  // maintenance, TPU (24) cache maintenance to the point of unification, TPCP (23) to the point
  // of coherency, TSW (22) by set/way; CPTR_EL2.TCPAC (31) accesses of CPACR_EL1.
  WRITE(hcr_el2, 1ull << 31 | 1ull << 30 | 1ull << 26 | 1ull << 25 | 1ull << 24 | 1ull << 23
                     | 1ull << 22);
  WRITE(cptr_el2, 1ull << 31 | 0x33ff);
  drop_to(1, el1_main, 0x60000);
}

} // namespace

// The reports the loader's vectors end in: not reached, since no exception is taken there.
extern "C" void report_exception(unsigned, unsigned)
{
  print("unexpected exception at the loader's vectors\n");
  bare::reset();
  for (;;)
    asm volatile("wfe");
}
extern "C" void report_early_exception(unsigned kind, unsigned depth)
{
  report_exception(kind, depth);
}

extern "C" void check_main()
{
  run_level(3);
  // EL3 traps of EL2 (CPTR_EL3): TCPAC (31) accesses of CPTR_EL2 and CPACR_EL1; there
  // is no EL3 trap of EL2's SCTLR, TCR, MAIR or TTBR0, its TLB or its cache maintenance.
  // SCR_EL3: RW (10) EL2 is AArch64, HCE (8) HVC enabled, NS (0) non-secure.
  WRITE(cptr_el3, 1ull << 31);
  WRITE(scr_el3, 1ull << 10 | 1ull << 8 | 1ull << 0);
  drop_to(2, el2_main, 0x70000);
}
