// The EL3 monitor's part in C++ (start.S): the state the loader is entered with, and the
// report of that state at each trapped access of CPTR_EL2 or CPACR_EL1, the kernel's first one
// showing what the kernel was entered with.
#include <stdint.h>

#include "bare_report.h"

namespace {

#define READ(reg) ({ uint64_t v_; asm volatile("mrs %0, " #reg : "=r"(v_)); v_; })
#define WRITE(reg, v) asm volatile("msr " #reg ", %0\n isb" : : "r"(uint64_t(v)) : "memory")

void hex(uint64_t v)
{
  bare::print("0x");
  for (int shift = 60; shift >= 0; shift -= 4)
    bare::put("0123456789abcdef"[(v >> shift) & 0xf]);
}

void field(const char *name, uint64_t v)
{
  bare::print(" ");
  bare::print(name);
  bare::print(" ");
  hex(v);
}

unsigned entry_el;

// The registers the loader must hand over as it found them: the EL2 trap controls and the
// entry level's translation and FP/SIMD controls.
void print_state()
{
  field("hcr", READ(hcr_el2));
  field("cptr", READ(cptr_el2));
  field("cpacr", READ(cpacr_el1));
  field("sctlr", entry_el == 1 ? READ(sctlr_el1) : READ(sctlr_el2));
  field("tcr", entry_el == 1 ? READ(tcr_el1) : READ(tcr_el2));
  field("mair", entry_el == 1 ? READ(mair_el1) : READ(mair_el2));
  field("ttbr0", entry_el == 1 ? READ(ttbr0_el1) : READ(ttbr0_el2));
  bare::print("\n");
}

} // namespace

// None of these is a reset value.  Entry at EL2: HCR_EL2 with RW and the routing of EL1's
// SError, IRQ and FIQ (AMO, IMO, FMO) and SWIO; CPTR_EL2 with TFP set (FP/SIMD trapped, which
// the copy phase clears for itself); CPACR_EL1 with FP/SIMD enabled at EL1 and EL0; SCTLR_EL2
// with its RES1 bits (QEMU resets it to 0); MAIR, TCR and TTBR0 with values no one would
// choose.  Entry at EL1: HCR_EL2 with RW and SWIO, CPTR_EL2 without traps (its RES1 bits: EL1
// must reach FP/SIMD), CPACR_EL1 with FP/SIMD trapped at EL0 only (FPEN 1), SCTLR_EL1 with its
// RES1 bits, and the EL1 translation controls as at EL2.
extern "C" void monitor_set_state(unsigned el)
{
  entry_el = el;
  if (el == 1) {
    WRITE(hcr_el2, 0x80000002);
    WRITE(cptr_el2, 0x33ff);
    WRITE(cpacr_el1, 0x100000);
    WRITE(sctlr_el1, 0x30d00800);
    WRITE(tcr_el1, 0x0000000080803510);
    WRITE(mair_el1, 0x0000bb4404ff00aa);
    WRITE(ttbr0_el1, 0x000000003c100000);
  } else {
    WRITE(hcr_el2, 0x8000003a);
    WRITE(cptr_el2, 0x37ff);
    WRITE(cpacr_el1, 0x300000);
    WRITE(sctlr_el2, 0x30c50830);
    WRITE(tcr_el2, 0x80803510);
    WRITE(mair_el2, 0x0000bb4404ff00aa);
    WRITE(ttbr0_el2, 0x000000003c100000);
  }
  bare::print("monitor: entered at EL");
  bare::put(char('0' + el));
  bare::print(" with");
  print_state();
}

// frame: x0-x30 and a zero for register 31.  Only CPTR_EL2 and CPACR_EL1 trap (EC 0x18).
extern "C" void monitor_trap(uint64_t *frame, uint64_t esr, uint64_t elr)
{
  bare::print("monitor: trap at ");
  hex(elr);
  bare::print(":");
  print_state();
  unsigned iss = unsigned(esr & 0x1ffffff), rt = (iss >> 5) & 31;
  bool read = iss & 1;
  bool cptr = ((iss >> 14) & 7) == 4;  // op1 4: CPTR_EL2; 0: CPACR_EL1
  if (esr >> 26 != 0x18) {
    bare::print("monitor: unexpected trap\n");
    bare::reset();
    for (;;)
      ;
  }
  if (read) {
    uint64_t v = cptr ? READ(cptr_el2) : READ(cpacr_el1);
    if (rt != 31)
      frame[rt] = v;
  } else if (cptr) {
    WRITE(cptr_el2, frame[rt]);
  } else {
    WRITE(cpacr_el1, frame[rt]);
  }
}
