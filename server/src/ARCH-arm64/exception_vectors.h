#pragma once
// The raw entry's exception vectors (vectors.S) and the report they end in
// (exception_report.target.cc): any exception the loader takes on the raw path prints what it
// was and where, then the key prompt, a bounded wait and a reset.  Under UEFI the firmware's
// handlers stay.
#include <stddef.h>
#include <stdint.h>

// The vectors' state, in the file's initialised data so that it reads 0 before .bss is cleared.
struct Exception_state
{
  uint32_t ready;       // set by raw_entry once the image is relocated and .bss cleared
  uint32_t depth;       // exceptions taken so far; the second is one inside the handler
  uint64_t found_vbar;  // VBAR of the loader's level as the firmware left it
  uint32_t installed;   // the raw entry installed the vectors
  uint32_t pad;
};
static_assert(offsetof(Exception_state, depth) == 4 && offsetof(Exception_state, found_vbar) == 8
                  && offsetof(Exception_state, installed) == 16,
              "vectors.S reads and writes these offsets");

extern "C" {
extern Exception_state exception_state;
extern char exception_vectors[];

// Points VBAR of the current level at the table, keeping what it held; a leaf that needs no
// stack and leaves x0-x8 alone (raw_entry calls it before anything else).
void exception_vectors_install();
// VBAR back to what install found; nothing when the vectors were never installed.  The last
// step before the kernel entry, so that the kernel finds the firmware's value.
void exception_vectors_restore();

// The common path of every vector once the image is relocated, on the handler's own stack:
// kind is the vector's number (offset / 0x80: group current level SP_EL0, current level
// SP_ELx, lower level AArch64, lower level AArch32, each with synchronous, IRQ, FIQ, SError),
// depth 1 for an exception of the loader, 2 for one taken inside this handler, 3 for one
// inside its way out.  Without a console it reports in one line through the board's UART
// written bare and resets (fault_exit.h); inside the handler it says exception_in_report so.
[[noreturn]] void report_exception(unsigned kind, unsigned depth);
// The same before the image is relocated (no pointer in data holds its address yet): the one
// line and the reset.
[[noreturn]] void report_early_exception(unsigned kind, unsigned depth);
}

// What an exception inside the report leaves on the board's UART before the reset.
constexpr char exception_in_report[] = "\nException inside the exception report: resetting\n";

// How long the report's prompt waits for a key before the reset comes anyway (no one may be at
// the console), measured on the core's counter.
constexpr unsigned exception_key_wait_s = 30;
