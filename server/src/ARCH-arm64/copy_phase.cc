// The copy phase (see copy_phase.h): which map, which register values, and when.
#include "copy_phase.h"

#include <stdio.h>

#include "cmdline.h"
#include "identity_map.h"
#include "image_info.h"
#include "mmu.h"
#include "region.h"
#include "sysregs.h"

namespace {

constexpr uint64_t sctlr_m = 1ull << 0;     // MMU
constexpr uint64_t sctlr_a = 1ull << 1;     // alignment check: the 128-bit pairs of the block
                                            // loops go to 8-byte aligned addresses
constexpr uint64_t sctlr_c = 1ull << 2;     // data cache
constexpr uint64_t sctlr_i = 1ull << 12;    // instruction cache
constexpr uint64_t sctlr_wxn = 1ull << 19;  // writable means execute-never: the loader's code is
                                            // mapped writable
constexpr uint64_t hcr_e2h = 1ull << 34;

// FP/SIMD traps: CPACR_EL1 (and CPTR_EL2 with E2H) FPEN in bits 21-20, where bit 20 set means
// the level itself is not trapped; CPTR_EL2 without E2H and CPTR_EL3: TFP, bit 10.
constexpr uint64_t cpacr_fpen = 3ull << 20;
constexpr uint64_t cpacr_fpen_this_level = 1ull << 20;
constexpr uint64_t cptr_tfp = 1ull << 10;

// TCR fields (Arm ARM D13.2): walks through inner and outer write-back cacheable, inner
// shareable tables; 4 KiB granule for TTBR0.
constexpr uint64_t tcr_t0sz = 64 - Identity_map::input_bits;
constexpr uint64_t tcr_walk = 1ull << 8 | 1ull << 10 | 3ull << 12;
// EL2 without E2H and EL3 have one address range: PS in bits 18-16, bits 23 and 31 RES1.
constexpr unsigned tcr_ps_shift = 16;
constexpr uint64_t tcr_one_range_res1 = 1ull << 23 | 1ull << 31;
// EL1 and EL2 with E2H have two: IPS in bits 34-32; TTBR1 walks off (EPD1), its granule 4 KiB.
constexpr unsigned tcr_ips_shift = 32;
constexpr uint64_t tcr_epd1 = 1ull << 23;
constexpr uint64_t tcr_tg1_4k = 2ull << 30;

// ID_AA64MMFR0_EL1.PARange: physical address bits.  52-bit addresses need a table format this
// map does not use, so 48 is the most it asks for.
constexpr unsigned pa_bits[] = {32, 36, 40, 42, 44, 48};
constexpr unsigned pa_ranges = sizeof pa_bits / sizeof pa_bits[0];

constexpr unsigned max_ranges = ram_list_capacity + 1;

Mmu_state saved;
bool active;

} // namespace

void begin_copy_phase(const char *cmdline)
{
  Mmu_state now;
  mmu_read_state(&now);
  unsigned el = unsigned(read_sysreg(Sysreg::CurrentEL) >> 2) & 3;
  // EL1 and EL2 with E2H: two address ranges, and the FP/SIMD trap in CPACR's layout.
  bool two_ranges = el == 1 || (el == 2 && (now.hcr & hcr_e2h));
  if (now.sctlr & sctlr_m) {
    // The firmware's mapping (UEFI, which also hands over FP/SIMD enabled and alignment
    // checks off): wide copies when both hold at this level, nothing else changes.
    bool fp_simd = two_ranges ? (now.fp_control & cpacr_fpen_this_level) != 0
                              : (now.fp_control & cptr_tfp) == 0;
    simd_block_copies = fp_simd && !(now.sctlr & sctlr_a);
    return;
  }
  if (check_arg(cmdline, "-nommu"))
    return;

  unsigned pa_range = unsigned(read_sysreg(Sysreg::ID_AA64MMFR0_EL1) & 0xf);
  if (pa_range >= pa_ranges)
    pa_range = pa_ranges - 1;

  Identity_map::Range normal[max_ranges];
  unsigned count = 0;
  for (Region const &r : ram_list)
    if (count < max_ranges - 1)
      normal[count++] = {r.begin(), r.end()};
  normal[count++] = {loader_base(), loader_image_end() - 1};

  Identity_map::Builder map(page_table_pool, page_table_pool_size, 1ull << pa_bits[pa_range],
                            two_ranges ? Identity_map::desc_xn_el1 : Identity_map::desc_xn_el2);
  Identity_map::Table *root = map.build(normal, count);
  if (!root) {
    printf("  WARNING: no identity map of RAM within %u page tables and %u address bits: "
           "copying with the MMU off\n",
           page_table_pool_size, pa_bits[pa_range] < Identity_map::input_bits
                                     ? pa_bits[pa_range] : Identity_map::input_bits);
    return;
  }

  Mmu_state want = now;
  want.sctlr = (now.sctlr | sctlr_m | sctlr_c | sctlr_i) & ~(sctlr_wxn | sctlr_a);
  want.mair = Identity_map::mair;
  want.ttbr0 = reinterpret_cast<uint64_t>(root);
  want.fp_control = two_ranges ? now.fp_control | cpacr_fpen : now.fp_control & ~cptr_tfp;
  want.tcr = tcr_t0sz | tcr_walk;
  if (two_ranges)
    want.tcr |= uint64_t(pa_range) << tcr_ips_shift | tcr_epd1 | tcr_tg1_4k;
  else
    want.tcr |= uint64_t(pa_range) << tcr_ps_shift | tcr_one_range_res1;

  saved = now;
  active = true;
  mmu_enable(&want);
  simd_block_copies = true;
}

void end_copy_phase()
{
  simd_block_copies = false;
  if (!active)
    return;
  active = false;
  mmu_disable(&saved);
}
