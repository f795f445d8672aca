#pragma once
// How the other cores are started: the Raspberry Pi firmware's spin table, or PSCI CPU_ON
// through the secure monitor (SMC) or the hypervisor (HVC).
enum class Core_start { spin_table, psci_smc, psci_hvc };

// Starts every other core, one at a time, and prints the MPIDR and exception level each one
// reports.  el is the boot core's level.  Returns the first check that failed, or null when
// every core that was started reported.
const char *start_other_cores(Core_start how, unsigned el);
