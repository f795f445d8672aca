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

// The cache geometry the trapped identification registers report: the processor's own, or a
// made-up one whose set counts are no multiple of eight (5 and 21), so that the walk's rounds
// of eight sets and the sets before them are both exercised.  Level 1 a data cache only (type
// 2; the processor's own level 1 is separate instruction and data, type 3), 2 ways of 5 sets; level 2 unified, 3 ways of 21 sets; 64-byte lines; level of
// coherency 2 (CLIDR_EL1 and CCSIDR_EL1 layouts of the Arm ARM, without FEAT_CCIDX).
bool made_up;
uint64_t csselr;
constexpr uint64_t made_up_clidr = 2ull << 24 | 4ull << 3 | 2ull;
constexpr uint64_t ccsidr(uint64_t sets, uint64_t ways) { return (sets - 1) << 13 | (ways - 1) << 3 | 2; }
constexpr uint64_t made_up_ccsidr[] = {ccsidr(5, 2), ccsidr(21, 3)};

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

// At EL2, for a trapped access of EL1 (ISS: Op0 21-20, Op2 19-17, Op1 16-14, CRn 13-10, CRm
// 4-1, direction 0 with 1 a read): what the read gives, or the written value.
extern "C" uint64_t id_register(uint64_t iss, uint64_t value)
{
  unsigned const op2 = (iss >> 17) & 7, op1 = (iss >> 14) & 7;
  bool const read = iss & 1;
  uint64_t v = 0;
  if (op1 == 2 && op2 == 0) {  // CSSELR_EL1
    if (!read)
      csselr = value;
    return csselr;
  }
  if (op1 == 1 && op2 == 1) {  // CLIDR_EL1
    if (made_up)
      return made_up_clidr;
    asm volatile("mrs %0, clidr_el1" : "=r"(v));
  } else if (op1 == 1 && op2 == 0) {  // CCSIDR_EL1
    if (made_up)
      return (csselr >> 1) < 2 ? made_up_ccsidr[csselr >> 1] : 0;
    asm volatile("msr csselr_el1, %1\n isb\n mrs %0, ccsidr_el1" : "=r"(v) : "r"(csselr));
  } else if (op1 == 3 && op2 == 1) {  // CTR_EL0
    asm volatile("mrs %0, ctr_el0" : "=r"(v));
  }
  return v;
}

extern "C" void check_main()
{
  uint64_t faults = 0;
  for (int round = 0; round < 2; ++round) {
    bool const made = round == 1;
    made_up = made;
    trace->count = 0;
    walk_clean();
    faults += check_walk(made ? "clean, made-up geometry" : "clean", 10);
    trace->count = 0;
    walk_clean_invalidate();
    faults += check_walk(made ? "clean and invalidate, made-up geometry" : "clean and invalidate", 14);
  }
  print(faults ? "set/way walk: FAILED\n" : "set/way walk: passed\n");
  bare::reset();
}
