// The other cores: the example kernel starts each one the way its board keeps them (the
// firmware's spin table on the Raspberry Pi 3 and 4, PSCI CPU_ON elsewhere), one at a time, and
// prints what each core reported from its first instructions (secondary_entry in start.S).
#include <stdint.h>

#include "cores.h"
#include "report.h"

// Written by a started core (with its caches off), read by the boot core; done is written
// last.  One cache line, which the boot core cleans and invalidates around the start in case
// it runs with its data cache on (UEFI on a Raspberry Pi hands over with caches on).
struct alignas(64) Core_report
{
  uint64_t mpidr, current_el, x0, done;
};
extern "C" {
Core_report volatile core_report;
void secondary_entry();
}

namespace {

#define SYSREG(name) ({ uint64_t v; asm volatile("mrs %0, " #name : "=r"(v)); v; })

// MPIDR_EL1's affinity fields Aff0-Aff2 and Aff3 (bits 32-39); the rest (bit 31 RES1, U, MT)
// is not part of a core's address.
constexpr uint64_t affinity_mask = 0xFF00FFFFFFull;
constexpr uint64_t mpidr_mt = 1ull << 24;

// The Raspberry Pi firmware's spin table: core n waits for a non-zero entry address at
// 0xd8 + 8 n (cores 1 to 3 at 0xe0, 0xe8, 0xf0) and jumps there when an event comes.
constexpr uint64_t spin_table = 0xd8;
constexpr unsigned spin_cores = 4;

// PSCI 1.1 (Arm DEN 0022): CPU_ON in the SMC64 function range, and its answers.
constexpr uint64_t psci_cpu_on = 0xC4000003;
constexpr int64_t psci_success = 0, psci_invalid_parameters = -2, psci_already_on = -4;

int64_t psci_call(uint64_t function, uint64_t a1, uint64_t a2, uint64_t a3, bool hvc)
{
  register uint64_t x0 asm("x0") = function;
  register uint64_t x1 asm("x1") = a1;
  register uint64_t x2 asm("x2") = a2;
  register uint64_t x3 asm("x3") = a3;
  if (hvc)
    asm volatile("hvc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory");
  else
    asm volatile("smc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory");
  return int64_t(x0);
}

void flush_report()
{
  asm volatile("dc civac, %0\n\tdsb sy" : : "r"(&core_report) : "memory");
}

uint64_t entry_address()
{
  return reinterpret_cast<uint64_t>(&secondary_entry);
}

// Waits up to a second of the generic timer for the started core's report.
bool wait_for_report()
{
  uint64_t start = SYSREG(cntvct_el0), second = SYSREG(cntfrq_el0);
  for (;;) {
    flush_report();
    if (core_report.done)
      return true;
    if (SYSREG(cntvct_el0) - start > second)
      return false;
  }
}

const char *failure;
unsigned reported;

// The report of the core that was asked to start as target; checks it names that core and
// runs at the boot core's level.
void take_report(uint64_t target, unsigned el, uint64_t context)
{
  if (!wait_for_report()) {
    out("core ", hex(target, 8), ": no report\n");
    if (!failure) failure = "a started core did not report";
    return;
  }
  uint64_t mpidr = core_report.mpidr;
  unsigned core_el = unsigned(core_report.current_el >> 2) & 3;
  out("core ", hex(target, 8), ": mpidr ", hex(mpidr, 8), " EL", dec(core_el), "\n");
  ++reported;
  if ((mpidr & affinity_mask) != target && !failure)
    failure = "a started core's MPIDR is not the one started";
  if (core_el != el && !failure)
    failure = "a started core runs at another exception level than the boot core";
  if (core_report.x0 != context && !failure)
    failure = "a started core's x0 is not the context id";
}

void clear_report()
{
  core_report.mpidr = core_report.current_el = core_report.x0 = 0;
  core_report.done = 0;
  flush_report();
}

void start_by_spin_table(uint64_t self, unsigned el)
{
  for (unsigned n = 0; n < spin_cores; ++n) {
    uint64_t target = (self & ~0xFFull) | n;
    if (target == self)
      continue;
    clear_report();
    auto *slot = reinterpret_cast<volatile uint64_t *>(spin_table + 8 * n);
    *slot = entry_address();
    // The line to the point of coherency (the waiting core reads memory with its caches off),
    // then the event that wakes it.
    asm volatile("dc civac, %0\n\tdsb sy\n\tsev" : : "r"(slot) : "memory");
    take_report(target, el, 0);
  }
}

// Asks for the cores whose affinity differs from the boot core's in the field that numbers
// cores (Aff1 when the MT bit says Aff0 numbers threads); those PSCI does not know are not there.
void start_by_psci(uint64_t self, unsigned el, bool hvc)
{
  unsigned shift = SYSREG(mpidr_el1) & mpidr_mt ? 8 : 0;
  for (unsigned n = 0; n < 8; ++n) {
    uint64_t target = (self & ~(0xFFull << shift)) | uint64_t(n) << shift;
    if (target == self)
      continue;
    clear_report();
    uint64_t context = 0xC0DE0000 | n;
    int64_t r = psci_call(psci_cpu_on, target, entry_address(), context, hvc);
    if (r == psci_invalid_parameters)
      continue;
    if (r != psci_success) {
      out("core ", hex(target, 8), ": CPU_ON returned ", dec(uint64_t(-r)), " (negated)\n");
      if (!failure) failure = r == psci_already_on ? "a core was already on" : "CPU_ON failed";
      continue;
    }
    take_report(target, el, context);
  }
}

} // namespace

const char *start_other_cores(Core_start how, unsigned el)
{
  uint64_t self = SYSREG(mpidr_el1) & affinity_mask;
  out("core ", hex(self, 8), ": mpidr ", hex(SYSREG(mpidr_el1), 8), " EL", dec(el),
      " (boot core)\n");
  if (how == Core_start::spin_table)
    start_by_spin_table(self, el);
  else
    start_by_psci(self, el, how == Core_start::psci_hvc);
  out("cores: ", dec(reported + 1), " reported, started by ",
      how == Core_start::spin_table ? "spin table" : how == Core_start::psci_hvc ? "PSCI HVC" : "PSCI SMC", "\n");
  return failure;
}
