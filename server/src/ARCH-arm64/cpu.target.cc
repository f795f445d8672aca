// Target implementations of the small processor seams (sysregs.h, cpu_boot.h, cpu_state.h).
#include "cpu_boot.h"
#include "cpu_state.h"
#include "exception_vectors.h"
#include "sysregs.h"

#define READ_SYSREG(name) ({ uint64_t v; asm volatile("mrs %0, " #name : "=r"(v)); v; })

uint64_t read_sysreg(Sysreg reg)
{
  switch (reg) {
  case Sysreg::MIDR_EL1: return READ_SYSREG(midr_el1);
  case Sysreg::MPIDR_EL1: return READ_SYSREG(mpidr_el1);
  case Sysreg::REVIDR_EL1: return READ_SYSREG(revidr_el1);
  case Sysreg::ID_PFR0_EL1: return READ_SYSREG(id_pfr0_el1);
  case Sysreg::ID_PFR1_EL1: return READ_SYSREG(id_pfr1_el1);
  case Sysreg::ID_DFR0_EL1: return READ_SYSREG(id_dfr0_el1);
  case Sysreg::ID_AFR0_EL1: return READ_SYSREG(id_afr0_el1);
  case Sysreg::ID_MMFR0_EL1: return READ_SYSREG(id_mmfr0_el1);
  case Sysreg::ID_MMFR1_EL1: return READ_SYSREG(id_mmfr1_el1);
  case Sysreg::ID_MMFR2_EL1: return READ_SYSREG(id_mmfr2_el1);
  case Sysreg::ID_MMFR3_EL1: return READ_SYSREG(id_mmfr3_el1);
  case Sysreg::ID_ISAR0_EL1: return READ_SYSREG(id_isar0_el1);
  case Sysreg::ID_ISAR1_EL1: return READ_SYSREG(id_isar1_el1);
  case Sysreg::ID_ISAR2_EL1: return READ_SYSREG(id_isar2_el1);
  case Sysreg::ID_ISAR3_EL1: return READ_SYSREG(id_isar3_el1);
  case Sysreg::ID_ISAR4_EL1: return READ_SYSREG(id_isar4_el1);
  case Sysreg::ID_ISAR5_EL1: return READ_SYSREG(id_isar5_el1);
  // ID_ISAR6_EL1 by its encoding: older assemblers do not know the name.
  case Sysreg::ID_ISAR6_EL1: return READ_SYSREG(s3_0_c0_c2_7);
  case Sysreg::ID_AA64DFR0_EL1: return READ_SYSREG(id_aa64dfr0_el1);
  case Sysreg::ID_AA64DFR1_EL1: return READ_SYSREG(id_aa64dfr1_el1);
  case Sysreg::ID_AA64ISAR0_EL1: return READ_SYSREG(id_aa64isar0_el1);
  case Sysreg::ID_AA64ISAR1_EL1: return READ_SYSREG(id_aa64isar1_el1);
  case Sysreg::ID_AA64ISAR2_EL1: return READ_SYSREG(s3_0_c0_c6_2);
  case Sysreg::ID_AA64MMFR0_EL1: return READ_SYSREG(id_aa64mmfr0_el1);
  case Sysreg::ID_AA64MMFR1_EL1: return READ_SYSREG(id_aa64mmfr1_el1);
  case Sysreg::ID_AA64PFR0_EL1: return READ_SYSREG(id_aa64pfr0_el1);
  case Sysreg::ID_AA64PFR1_EL1: return READ_SYSREG(id_aa64pfr1_el1);
  case Sysreg::CurrentEL: return READ_SYSREG(CurrentEL);
  case Sysreg::Count: break;
  }
  return 0;
}

// Optional link-time symbols: the Raspberry Pi loader is linked without them, so they resolve
// to 0 and the defaults apply.
extern "C" char __cpu_release_addr[] __attribute__((weak));
extern "C" char __cpu_boot_start[] __attribute__((weak));
extern "C" char __cpu_boot_end[] __attribute__((weak));

uint64_t linked_cpu_release_addr() { return reinterpret_cast<uint64_t>(__cpu_release_addr); }

Cpu_boot_block linked_cpu_boot_block()
{
  return Cpu_boot_block{reinterpret_cast<uint64_t>(__cpu_boot_start),
                        reinterpret_cast<uint64_t>(__cpu_boot_end)};
}

void data_memory_barrier() { asm volatile("dmb ish" ::: "memory"); }

void call_kernel_entry(uint64_t entry)
{
  // The raw path's exception vectors end here: the kernel finds VBAR as the firmware left it.
  exception_vectors_restore();
  reinterpret_cast<void (*)()>(entry)();
}

void mask_all_interrupts() { asm volatile("msr daifset, #0xf" ::: "memory"); }
