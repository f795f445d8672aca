// The other cores: the example kernel starts each one with the kit's wz_start_core (the
// firmware's spin table on the Raspberry Pi 3 and 4, PSCI CPU_ON elsewhere), one at a time,
// and prints what each core reported from its first instructions (secondary_entry in start.S).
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
__attribute__((visibility("hidden"))) void secondary_entry();
}

namespace {

#define SYSREG(name) ({ uint64_t v; asm volatile("mrs %0, " #name : "=r"(v)); v; })

// The field of MPIDR_EL1 that numbers cores: Aff1 when the MT bit says Aff0 numbers threads.
unsigned core_number(uint64_t mpidr)
{
  return unsigned(mpidr >> (mpidr & (1ull << 24) ? 8 : 0)) & 0xFF;
}

constexpr unsigned max_cores = 8;
constexpr int64_t psci_invalid_parameters = -2;

void flush_report()
{
  asm volatile("dc civac, %0\n\tdsb sy" : : "r"(&core_report) : "memory");
}

void clear_report()
{
  core_report.mpidr = core_report.current_el = core_report.x0 = 0;
  core_report.done = 0;
  flush_report();
}

// Waits up to five seconds of the generic timer for the started core's report: under QEMU's
// TCG the generic timer follows the host's clock, and on a loaded host (a test run boots many
// machines side by side) a started core's thread was seen to need more than one second before
// its first instructions ran; a late report then lands in the next core's turn.  YIELD between the
// reads: a hint on a board, and where one host thread runs every core in turn (QEMU's
// -icount, as the bench and the icount cores test boot) the end of this core's turn.  There a
// core keeps the thread until its instruction budget, which runs to the next timer deadline,
// is spent, and the cores behind it get what is left of that budget, mostly nothing: without
// the YIELD the started core, whose spin loop gives up its turn at every WFE, may not run
// again to read its release word before the second is over.  Not WFE here: with no event
// stream a core that never reports would leave the boot core waiting for ever.
bool wait_for_report()
{
  uint64_t start = SYSREG(cntvct_el0), bound = 5 * SYSREG(cntfrq_el0);
  for (;;) {
    flush_report();
    if (core_report.done)
      return true;
    if (SYSREG(cntvct_el0) - start > bound)
      return false;
    asm volatile("yield");
  }
}

const char *failure;
Core_seen seen[max_cores];
unsigned seen_count;

void saw(uint64_t mpidr, unsigned el)
{
  if (seen_count < max_cores)
    seen[seen_count++] = {mpidr, el};
}

void fail(const char *why)
{
  if (!failure)
    failure = why;
}

} // namespace

unsigned cores_seen(const Core_seen **list)
{
  *list = seen;
  return seen_count;
}

const char *start_other_cores(const wz_kip_page *page, const Kernel_options *options, unsigned el)
{
  uint64_t self = SYSREG(mpidr_el1);
  out("core ", hex(core_number(self), 8), ": mpidr ", hex(self, 8), " EL", dec(el), " (boot core)\n");
  saw(self, el);
  wz_core_start way = wz_core_start_way(page, options);
  unsigned reported = 1;
  for (unsigned n = 0; n < max_cores && way != WZ_CORES_UNKNOWN; ++n) {
    if (n == core_number(self))
      continue;
    clear_report();
    int64_t r = wz_start_core(page, options, n, secondary_entry);
    if (r == psci_invalid_parameters)
      continue;  // no such core
    if (r != 0) {
      out("core ", hex(n, 8), ": not started, answer ", dec(uint64_t(-r)), " (negated)\n");
      fail("a core could not be started");
      continue;
    }
    if (!wait_for_report()) {
      out("core ", hex(n, 8), ": no report\n");
      fail("a started core did not report");
      continue;
    }
    uint64_t mpidr = core_report.mpidr;
    unsigned core_el = unsigned(core_report.current_el >> 2) & 3;
    out("core ", hex(n, 8), ": mpidr ", hex(mpidr, 8), " EL", dec(core_el), "\n");
    ++reported;
    saw(mpidr, core_el);
    if (core_number(mpidr) != n)
      fail("a started core's MPIDR is not the one started");
    if (core_el != el)
      fail("a started core runs at another exception level than the boot core");
    if (core_report.x0 != (way == WZ_CORES_SPIN_TABLE ? 0 : n))
      fail("a started core's x0 is not the context id");
  }
  out("cores: ", dec(reported), " reported, started by ",
      way == WZ_CORES_SPIN_TABLE ? "spin table" : way == WZ_CORES_PSCI_SMC ? "PSCI SMC"
      : way == WZ_CORES_PSCI_HVC ? "PSCI HVC" : "no way known", "\n");
  return failure;
}
