// The copy phase (see copy_phase.h): which map, which register values, and when.
#include "copy_phase.h"

#include <stdio.h>

#include "loader_options.h"
#include "identity_map.h"
#include "image_info.h"
#include "mmu.h"
#include "region.h"
#include "sysregs.h"

namespace {

constexpr uint64_t sctlr_m = 1ull << 0;     // MMU
constexpr uint64_t sctlr_a = 1ull << 1;     // alignment check: off during the phase, as UEFI
                                            // firmware hands it over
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

// The RAM list's ranges, the pieces that taking reserved ranges out of them leaves, and the
// loader's image.
constexpr unsigned max_exclusion_splits = 16;
constexpr unsigned max_ranges = ram_list_capacity + max_exclusion_splits + 1;

Mmu_state saved;
bool active;

// Takes the whole pages of [first, last] out of ranges[0, count), which has room for capacity;
// answers the new count.  Only whole pages: a page the range covers in part may hold bytes the
// loader writes, and those must stay normal memory (the 128-bit loops fault on device memory).
// A range that would split in two with no room left stays whole, mapped normal as it was before
// reserved ranges were left out: the loader does not touch it either way.
unsigned exclude_whole_pages(Identity_map::Range *ranges, unsigned count, unsigned capacity,
                             uint64_t first, uint64_t last)
{
  using Identity_map::page_size;
  // In page numbers, so that nothing wraps at the top of the address space.
  uint64_t const first_page = first / page_size + (first % page_size != 0);
  uint64_t const end_page = last / page_size + (last % page_size == page_size - 1);
  if (first_page >= end_page)
    return count;
  uint64_t const lo = first_page * page_size;
  uint64_t const hi = end_page * page_size - 1;
  for (unsigned i = 0; i < count;) {
    Identity_map::Range &r = ranges[i];
    if (r.last < lo || r.first > hi) {
      ++i;
      continue;
    }
    bool const below = r.first < lo, above = r.last > hi;
    if (below && above && count < capacity) {
      ranges[count++] = {hi + 1, r.last};
      r.last = lo - 1;
    } else if (below && !above) {
      r.last = lo - 1;
    } else if (above && !below) {
      r.first = hi + 1;
    } else if (!below && !above) {
      r = ranges[--count];  // wholly reserved: the last range takes its place and is looked at
      continue;
    }
    ++i;
  }
  return count;
}

// The ranges the map makes normal memory: the RAM list, without the whole pages of the
// platform's reserved ranges (Arch) when leave_out_reserved, and the loader's whole image.
// Reserved ranges hold memory of the firmware (on the Pi 5 the secure firmware's, marked no-map
// in the device tree; on the Pi 3 and 4 the page where the other cores wait for their entry).
// Normal cacheable memory may be read speculatively, and on a board such a read of memory that
// secure firmware owns can raise an asynchronous external abort; the loader neither reads nor
// writes reserved ranges (it places nothing on an entry of the regions list), so they may stay
// device memory like the rest.  The image comes last, so it is normal whatever the lists say.
unsigned normal_ranges(Identity_map::Range *normal, bool leave_out_reserved)
{
  unsigned count = 0;
  for (Region const &r : ram_list)
    if (count < ram_list_capacity)
      normal[count++] = {r.begin(), r.end()};
  if (leave_out_reserved)
    for (Region const &r : regions_list)
      if (r.type() == Region::Arch)
        count = exclude_whole_pages(normal, count, max_ranges - 1, r.begin(), r.end());
  normal[count++] = {loader_base(), loader_image_end() - 1};
  return count;
}

} // namespace

void begin_copy_phase(Loader_options const &options)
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
  if (options.nommu)
    return;

  unsigned pa_range = unsigned(read_sysreg(Sysreg::ID_AA64MMFR0_EL1) & 0xf);
  if (pa_range >= pa_ranges)
    pa_range = pa_ranges - 1;

  Identity_map::Range normal[max_ranges];
  Identity_map::Builder map(page_table_pool, page_table_pool_size, 1ull << pa_bits[pa_range],
                            two_ranges ? Identity_map::desc_xn_el1 : Identity_map::desc_xn_el2);
  Identity_map::Table *root = map.build(normal, normal_ranges(normal, true));
  // Reserved ranges in many 2 MiB blocks can need more tables than the pool holds: then the
  // reserved ranges stay normal memory, as RAM.
  if (!root)
    root = map.build(normal, normal_ranges(normal, false));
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

bool copy_phase_decodes() { return simd_block_copies; }
