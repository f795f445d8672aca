// clean_caches_mmu_off as the target runs it, at EL2 and then at EL1 on raspi3b: each time the
// MMU and both caches are switched on over a small identity map (normal write-back RAM,
// device memory for the peripherals), a pattern is written with the caches on, the routine
// runs, and then SCTLR of that level must have M, C and I clear and every other bit as before,
// x13-x29 and the stack pointer must be unchanged, and the pattern must read back with the MMU
// off.  Reports on the mini UART, then resets through the watchdog.
//
// QEMU keeps no cache contents apart from memory, so the pattern check cannot show a line that
// was not cleaned; what it shows is that the routine's walk over the cache levels ends, that it
// switches off the right level's translation and caches and nothing else, and that the code
// and data around it stay reachable across the switch.
#include <stdint.h>

#include "bare_report.h"

extern "C" void clean_caches_mmu_off();
extern "C" uint64_t call_checked();
extern "C" char el1_entry[];

namespace {

// Translation tables (4 KiB granule, 32-bit addresses, from level 1) and the pattern area, in
// plain RAM well above the program and its stack.
uint64_t *const level1 = reinterpret_cast<uint64_t *>(0x200000);
uint64_t *const level2 = reinterpret_cast<uint64_t *>(0x201000);  // the first GiB in 2 MiB blocks
uint32_t *const pattern = reinterpret_cast<uint32_t *>(0x1000000);
constexpr unsigned pattern_words = 0x4000;  // 64 KiB
constexpr uint64_t el1_stack = 0x70000;

constexpr uint64_t sctlr_m = 1u << 0, sctlr_c = 1u << 2, sctlr_i = 1u << 12;
constexpr uint64_t peripherals = 0x3F000000;

using bare::print;

void print_hex(uint64_t v)
{
  print("0x");
  for (int shift = 60; shift >= 0; shift -= 4)
    bare::put("0123456789abcdef"[(v >> shift) & 0xf]);
}

unsigned faults;

void fault(const char *level, const char *what, uint64_t got, uint64_t want)
{
  ++faults;
  print(level);
  print(": ");
  print(what);
  print(": ");
  print_hex(got);
  print(", expected ");
  print_hex(want);
  print("\n");
}

// Identity map: RAM as normal write-back memory (attribute 0), the peripherals and the local
// registers above 1 GiB as device memory (attribute 1).  Access flag set; read/write at the
// level that owns the tables.
void build_tables()
{
  constexpr uint64_t block = 1, table = 3, af = 1u << 10, inner_shareable = 3u << 8;
  constexpr uint64_t normal = 0u << 2, device = 1u << 2;
  for (uint64_t i = 0; i < 512; ++i) {
    uint64_t const addr = i << 21;
    level2[i] = addr | af | block | (addr >= peripherals ? device : normal | inner_shareable);
  }
  level1[0] = uint64_t(level2) | table;
  level1[1] = (1ull << 30) | af | device | block;
  level1[2] = level1[3] = 0;
}

constexpr uint64_t mair = 0xff;  // attribute 0: normal write-back, attribute 1 (0x00): device nGnRnE
// T0SZ 32, inner and outer write-back walks, inner shareable, 4 KiB granule, 32-bit addresses.
constexpr uint64_t tcr_walk = 32 | 1u << 8 | 1u << 10 | 3u << 12;

void fill_pattern(uint32_t seed)
{
  for (unsigned i = 0; i < pattern_words; ++i)
    pattern[i] = seed ^ (i * 0x9e3779b9u);
}

void check_pattern(const char *level, uint32_t seed)
{
  for (unsigned i = 0; i < pattern_words; ++i)
    if (pattern[i] != (seed ^ (i * 0x9e3779b9u))) {
      fault(level, "data written with the caches on, read back after", pattern[i], seed ^ (i * 0x9e3779b9u));
      return;
    }
}

void check_registers(const char *level, uint64_t changed)
{
  if (changed)
    fault(level, "registers changed by the routine (bit n: xn, bit 31: sp)", changed, 0);
}

// The last line, which the test judges.
void finish()
{
  print("cache-off check: EL2 and EL1, ");
  print(faults);
  print(" faults\n");
  bare::reset();
}

} // namespace

#define READ_SYSREG(name)                           \
  ({                                                \
    uint64_t v_;                                    \
    asm volatile("mrs %0, " #name : "=r"(v_));      \
    v_;                                             \
  })
#define WRITE_SYSREG(name, v) asm volatile("msr " #name ", %0" : : "r"(uint64_t(v)) : "memory")

extern "C" void check_el1()
{
  WRITE_SYSREG(mair_el1, mair);
  WRITE_SYSREG(tcr_el1, tcr_walk | 1u << 23);  // no walks through TTBR1
  WRITE_SYSREG(ttbr0_el1, uint64_t(level1));
  asm volatile("dsb ish; tlbi vmalle1; dsb ish; isb" ::: "memory");
  uint64_t const before = READ_SYSREG(sctlr_el1) | sctlr_m | sctlr_c | sctlr_i;
  WRITE_SYSREG(sctlr_el1, before);
  asm volatile("isb" ::: "memory");
  if ((READ_SYSREG(sctlr_el1) & (sctlr_m | sctlr_c | sctlr_i)) != (sctlr_m | sctlr_c | sctlr_i))
    fault("EL1", "SCTLR_EL1 with MMU and caches on", READ_SYSREG(sctlr_el1), before);

  fill_pattern(0x1e1e1e1e);
  check_registers("EL1", call_checked());
  uint64_t const after = READ_SYSREG(sctlr_el1);
  if (after != (before & ~(sctlr_m | sctlr_c | sctlr_i)))
    fault("EL1", "SCTLR_EL1 after the routine", after, before & ~(sctlr_m | sctlr_c | sctlr_i));
  check_pattern("EL1", 0x1e1e1e1e);

  finish();
}

extern "C" void check_el2()
{
  print("cache-off check\n");
  uint64_t const el = (READ_SYSREG(CurrentEL) >> 2) & 3;
  if (el != 2) {
    fault("start", "exception level", el, 2);
    finish();
    return;
  }
  build_tables();
  WRITE_SYSREG(mair_el2, mair);
  WRITE_SYSREG(tcr_el2, tcr_walk | 1u << 31 | 1u << 23);  // bits 31 and 23 are reserved, one
  WRITE_SYSREG(ttbr0_el2, uint64_t(level1));
  asm volatile("dsb ish; tlbi alle2; dsb ish; isb" ::: "memory");
  uint64_t const before = READ_SYSREG(sctlr_el2) | sctlr_m | sctlr_c | sctlr_i;
  WRITE_SYSREG(sctlr_el2, before);
  asm volatile("isb" ::: "memory");
  if ((READ_SYSREG(sctlr_el2) & (sctlr_m | sctlr_c | sctlr_i)) != (sctlr_m | sctlr_c | sctlr_i))
    fault("EL2", "SCTLR_EL2 with MMU and caches on", READ_SYSREG(sctlr_el2), before);

  fill_pattern(0x2e2e2e2e);
  check_registers("EL2", call_checked());
  uint64_t const after = READ_SYSREG(sctlr_el2);
  if (after != (before & ~(sctlr_m | sctlr_c | sctlr_i)))
    fault("EL2", "SCTLR_EL2 after the routine", after, before & ~(sctlr_m | sctlr_c | sctlr_i));
  check_pattern("EL2", 0x2e2e2e2e);

  // Down to EL1 (AArch64, SP_EL1, all exceptions masked) with its MMU and caches off.
  WRITE_SYSREG(hcr_el2, 1ull << 31);
  WRITE_SYSREG(sctlr_el1, 0x30d00800);  // the reserved-one bits only
  WRITE_SYSREG(sp_el1, el1_stack);
  WRITE_SYSREG(spsr_el2, 0x3c5);
  WRITE_SYSREG(elr_el2, uint64_t(el1_entry));
  asm volatile("isb; eret" ::: "memory");
}
