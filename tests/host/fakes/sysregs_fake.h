#pragma once
#include "sysregs.h"
// Indexed by Sysreg; CurrentEL holds the register value (EL in bits 3-2, so EL2 is 8).
extern uint64_t fake_sysregs[unsigned(Sysreg::Count)];
inline uint64_t &fake_sysreg(Sysreg r) { return fake_sysregs[unsigned(r)]; }
