// The power-management watchdog's reset (pm_watchdog.h).
#include "pm_watchdog.h"

#include "register_block.h"

namespace {

// The watchdog's reset through two register accessors: read(offset), write(offset, value).
template <typename Read, typename Write>
void watchdog_reset(Read const &read, Write const &write)
{
  write(pm_wdog, pm_password | 8);   // time-out of 8 watchdog ticks
  uint32_t rstc = read(pm_rstc);
  rstc &= ~pm_rstc_wrcfg_mask;
  rstc |= pm_password | pm_rstc_full_reset;
  write(pm_rstc, rstc);
}

} // namespace

void pm_watchdog_reset(Register_block const &pm)
{
  watchdog_reset([&](uint32_t r) { return pm.read32(r); },
                 [&](uint32_t r, uint32_t v) { pm.write32(r, v); });
}

void pm_watchdog_reset_at(uint64_t periph_base)
{
  auto reg = [=](uint32_t r) { return reinterpret_cast<volatile uint32_t *>(periph_base + r); };
  watchdog_reset([&](uint32_t r) { return *reg(r); }, [&](uint32_t r, uint32_t v) { *reg(r) = v; });
}
