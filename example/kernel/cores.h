#pragma once
// Starts every other core, one at a time, and prints the MPIDR and exception level each one
// reports: by the Raspberry Pi firmware's spin table when spin_table, else by PSCI CPU_ON (SMC
// at EL2, HVC at EL1).  el is the boot core's level.  Returns the first check that failed, or
// null when every core that was started reported.
const char *start_other_cores(bool spin_table, unsigned el);
