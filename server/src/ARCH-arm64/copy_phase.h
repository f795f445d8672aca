#pragma once
// The copy phase of the raw entry: from the moment RAM and the boot image are known, the
// module digests (-verify), the module moves, the binary loads, the zero fills and the preset
// run with an identity map, the MMU and the caches on, because with the MMU off every
// access is a device access (one to two orders of magnitude slower on a board).  Before the
// kernel entry everything is as it was: data cleaned to the point of coherency, no line left,
// MMU and caches off, every register as the firmware left it.
//
// The phase also enables FP/SIMD and turns alignment checks off, so that the runtime's block
// loops move 64 bytes an instruction (LD1/ST1 of four 128-bit registers); the trap control and SCTLR
// go back with the rest.  Under UEFI the firmware's MMU is already on and its mapping stays:
// the phase only lets the block loops use FP/SIMD when the firmware has it enabled and
// alignment checks off.  "-nommu" keeps the MMU off (for bring-up on a new board), and the block loops
// then use general registers.

// Turns the MMU and the caches on when the MMU is off and "-nommu" is not given; the map
// makes ram_list and the loader's whole image normal memory, except the whole pages of the
// platform's reserved ranges (Arch entries of regions_list), which stay device memory.  A map
// that cannot be built is a warning.
struct Loader_options;
void begin_copy_phase(Loader_options const &options);
// Ends the phase; nothing when it did not begin.
void end_copy_phase();
// True while RAM is normal memory with alignment checks off and FP/SIMD is enabled: in the copy
// phase, and under UEFI's own mapping when the firmware hands these over.  liblz4's decoder needs
// all three (unaligned word accesses, an FP/SIMD register).
bool copy_phase_decodes();
