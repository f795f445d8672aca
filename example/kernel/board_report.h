#pragma once
// The board report: the facts of the board the example kernel runs on that QEMU only imitates,
// one "board: " line each, in a form to paste into a bug report.
#include <stdint.h>

#include "wz_kernel.h"

// One check of the report: true when it held; what names it.
typedef void Board_check(bool ok, const char *what);

// Prints the processor (MIDR_EL1 by name), the generic timer's frequency, the caches (CLIDR_EL1
// and each level's CCSIDR_EL1), the physical address size, the exception level and the ones
// below it, the loader's time from reset to the kernel entry (timer_at_entry: the counter at
// the kernel's first instruction), the board revision and the RAM the kernel info page
// describes, and each core's MPIDR and level (start_other_cores has run).
void board_report(const wz_kip_page *page, const Kernel_options *options, uint64_t timer_at_entry,
                  Board_check *check);
