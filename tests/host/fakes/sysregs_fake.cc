// Host values for the system registers; tests write fake_sysregs[] before running the code.
#include "sysregs_fake.h"

uint64_t fake_sysregs[unsigned(Sysreg::Count)];

uint64_t read_sysreg(Sysreg reg) { return fake_sysregs[unsigned(reg)]; }
