#pragma once
// The one seam for reading AArch64 system registers: the target reads them with mrs, the host
// tests supply values (tests/host/fakes/sysregs_fake.cc).
#include <stdint.h>

enum class Sysreg : unsigned
{
  MIDR_EL1, MPIDR_EL1, REVIDR_EL1,
  ID_PFR0_EL1, ID_PFR1_EL1, ID_DFR0_EL1, ID_AFR0_EL1,
  ID_MMFR0_EL1, ID_MMFR1_EL1, ID_MMFR2_EL1, ID_MMFR3_EL1,
  ID_ISAR0_EL1, ID_ISAR1_EL1, ID_ISAR2_EL1, ID_ISAR3_EL1, ID_ISAR4_EL1, ID_ISAR5_EL1,
  ID_ISAR6_EL1,
  ID_AA64DFR0_EL1, ID_AA64DFR1_EL1, ID_AA64ISAR0_EL1, ID_AA64ISAR1_EL1, ID_AA64ISAR2_EL1,
  ID_AA64MMFR0_EL1, ID_AA64MMFR1_EL1, ID_AA64PFR0_EL1, ID_AA64PFR1_EL1,
  CurrentEL,
  Count
};

uint64_t read_sysreg(Sysreg reg);

// MIDR_EL1 with revision (bits 0-3) and variant (bits 20-23) cleared: identifies the core type.
inline uint64_t masked_midr() { return read_sysreg(Sysreg::MIDR_EL1) & ~0xF0000Full; }

// Masked MIDR_EL1 values of the cores the boards carry (implementer Arm, part number).
enum : uint64_t
{
  midr_cortex_a53 = 0x410FD030,
  midr_cortex_a72 = 0x410FD080,
  midr_cortex_a76 = 0x410FD0B0,
};
