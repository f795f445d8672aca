// The loader's set/way walk (set_way.h, used by clean_caches_mmu_off and the end of the copy
// phase) against the cache geometry the processor reports: trapped at EL2, every operation
// must be the requested one and the operands must be every line of every data or unified
// level up to the level of coherency exactly once, ways and sets from the highest down.
// Reports on the mini UART, then resets through the watchdog.
#include <stdint.h>

#include "bare_report.h"

extern "C" void walk_clean();
extern "C" void walk_clean_invalidate();

namespace {

struct Trace
{
  uint64_t count;
  struct
  {
    uint64_t iss, operand;
  } op[1];
};
Trace *const trace = reinterpret_cast<Trace *>(0x1000000);

using bare::print;

// ISS of a trapped DC instruction (Arm ARM D17.2.37, EC 0x18): Op0 bits 21-20, Op2 19-17,
// Op1 16-14, CRn 13-10, Rt 9-5, CRm 4-1, direction bit 0 (0: write).  Rt differs by register.
constexpr uint64_t iss_without_rt = ~(0x1full << 5) & 0x3fffff;
constexpr uint64_t dc_iss(unsigned crm) { return 1ull << 20 | 2ull << 17 | 7ull << 10 | crm << 1; }

// Checks the trace of one walk against CLIDR and CCSIDR; returns the number of faults.
uint64_t check_walk(const char *what, unsigned crm)
{
  uint64_t clidr, faults = 0, at = 0;
  asm volatile("mrs %0, clidr_el1" : "=r"(clidr));
  unsigned loc = (clidr >> 24) & 7;
  for (unsigned level = 0; level < loc; ++level) {
    if (((clidr >> (3 * level)) & 7) < 2)
      continue;
    uint64_t ccsidr;
    asm volatile("msr csselr_el1, %1\n isb\n mrs %0, ccsidr_el1"
                 : "=r"(ccsidr) : "r"(uint64_t(level) << 1));
    unsigned line_shift = (ccsidr & 7) + 4;
    uint64_t ways = ((ccsidr >> 3) & 0x3ff) + 1, sets = ((ccsidr >> 13) & 0x7fff) + 1;
    unsigned way_shift = ways > 1 ? unsigned(__builtin_clz(uint32_t(ways - 1))) : 0;
    for (uint64_t way = ways; way-- > 0;)
      for (uint64_t set = sets; set-- > 0; ++at) {
        uint64_t want = way << way_shift | set << line_shift | level << 1;
        bool ok = at < trace->count && trace->op[at].operand == want
                  && (trace->op[at].iss & iss_without_rt) == dc_iss(crm);
        if (!ok && !faults++) {
          print("first fault: ");
          print(what);
          print(" line ");
          print(at);
          print("\n");
        }
      }
  }
  if (at != trace->count && !faults++) {
    print(what);
    print(": operations beyond the caches' lines\n");
  }
  print(what);
  print(": ");
  print(at);
  print(" lines, ");
  print(faults);
  print(" faults\n");
  return faults;
}

} // namespace

extern "C" void check_main()
{
  uint64_t faults = 0;
  trace->count = 0;
  walk_clean();
  faults += check_walk("clean", 10);
  trace->count = 0;
  walk_clean_invalidate();
  faults += check_walk("clean and invalidate", 14);
  print(faults ? "set/way walk: FAILED\n" : "set/way walk: passed\n");
  bare::reset();
}
