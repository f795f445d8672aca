// The kernel configuration every ARM64 platform inherits: the exception level the kernel
// wants and the boot processor's identification registers, written into the kernel info page.
#include <string.h>

#include "assert_sites.h"
#include "kip.h"
#include "panic.h"
#include "platform.h"
#include "sysregs.h"

namespace {

// Where each identification register goes.  The slots at 0x220, 0x290, 0x298, 0x2A0 and
// 0x2E0 belong to the same area but are the kernel's; they are left as they are.
struct Id_register
{
  Sysreg reg;
  unsigned offset;
};

#define KIP_SLOT(f) unsigned(__builtin_offsetof(wz_kernel_info_t, f))

const Id_register id_registers[] = {
  {Sysreg::MIDR_EL1, KIP_SLOT(midr)},
  {Sysreg::MPIDR_EL1, KIP_SLOT(mpidr)},
  {Sysreg::REVIDR_EL1, KIP_SLOT(revidr)},
  {Sysreg::ID_PFR0_EL1, KIP_SLOT(id_pfr0)},
  {Sysreg::ID_PFR1_EL1, KIP_SLOT(id_pfr1)},
  {Sysreg::ID_DFR0_EL1, KIP_SLOT(id_dfr0)},
  {Sysreg::ID_AFR0_EL1, KIP_SLOT(id_afr0)},
  {Sysreg::ID_MMFR0_EL1, KIP_SLOT(id_mmfr[0])},
  {Sysreg::ID_MMFR1_EL1, KIP_SLOT(id_mmfr[1])},
  {Sysreg::ID_MMFR2_EL1, KIP_SLOT(id_mmfr[2])},
  {Sysreg::ID_MMFR3_EL1, KIP_SLOT(id_mmfr[3])},
  {Sysreg::ID_ISAR0_EL1, KIP_SLOT(id_isar[0])},
  {Sysreg::ID_ISAR1_EL1, KIP_SLOT(id_isar[1])},
  {Sysreg::ID_ISAR2_EL1, KIP_SLOT(id_isar[2])},
  {Sysreg::ID_ISAR3_EL1, KIP_SLOT(id_isar[3])},
  {Sysreg::ID_ISAR4_EL1, KIP_SLOT(id_isar[4])},
  {Sysreg::ID_ISAR5_EL1, KIP_SLOT(id_isar[5])},
  {Sysreg::ID_ISAR6_EL1, KIP_SLOT(id_isar[6])},
  {Sysreg::ID_AA64DFR0_EL1, KIP_SLOT(id_aa64dfr[0])},
  {Sysreg::ID_AA64DFR1_EL1, KIP_SLOT(id_aa64dfr[1])},
  {Sysreg::ID_AA64ISAR0_EL1, KIP_SLOT(id_aa64isar[0])},
  {Sysreg::ID_AA64ISAR1_EL1, KIP_SLOT(id_aa64isar[1])},
  {Sysreg::ID_AA64ISAR2_EL1, KIP_SLOT(id_aa64isar[2])},
  {Sysreg::ID_AA64MMFR0_EL1, KIP_SLOT(id_aa64mmfr[0])},
  {Sysreg::ID_AA64MMFR1_EL1, KIP_SLOT(id_aa64mmfr[1])},
  {Sysreg::ID_AA64PFR0_EL1, KIP_SLOT(id_aa64pfr[0])},
  {Sysreg::ID_AA64PFR1_EL1, KIP_SLOT(id_aa64pfr[1])},
};

enum : uint64_t { current_el_bit_el2 = 0x8 };   // CurrentEL bits 3-2 hold the level

} // namespace

void Platform_arm::detect_kernel_type(wz_kernel_info_t *kip)
{
  // The strings are the page's: the walk ends at the first one that does not end inside it.
  const char *const page_end = reinterpret_cast<const char *>(kip) + kip_page_size;
  auto string_end = [page_end](const char *s) {
    return s < page_end ? static_cast<const char *>(memchr(s, 0, size_t(page_end - s))) : nullptr;
  };
  const char *p = reinterpret_cast<const char *>(kip) + 16 * kip->offset_version_strings;
  const char *e = string_end(p);   // the kernel's version string is no feature
  bool hyp = false;
  while (e && (p = e + 1) < page_end && *p && (e = string_end(p)))
    if (!strcmp(p, "arm:hyp")) {
      hyp = true;
      break;
    }
  kernel_type = hyp ? EL_Support::EL2 : EL_Support::EL1;
}

void Platform_arm::setup_kernel_config(wz_kernel_info_t *kip)
{
  detect_kernel_type(kip);

  uint8_t *page = reinterpret_cast<uint8_t *>(kip);
  for (Id_register const &r : id_registers) {
    uint64_t v = read_sysreg(r.reg);
    memcpy(page + r.offset, &v, sizeof(v));
  }

  WZ_ASSERT_SITE(kernel_type != EL_Support::Unknown, assert_site::kernel_type_known);
  if (kernel_type == EL_Support::EL2 && !(read_sysreg(Sysreg::CurrentEL) & current_el_bit_el2))
    panic("Kernel requires EL2 (virtualization) but running in EL1.");
}
