#pragma once
// The host stand-in for mmu.h: it plays the registers of one exception level and records what
// the copy phase asked for.
#include <functional>
#include <vector>
#include "mmu.h"

struct Fake_mmu
{
  Mmu_state regs{};                   // what mmu_read_state reads; enable and disable write it
  std::vector<Mmu_state> enabled;     // the state of each mmu_enable call
  std::vector<Mmu_state> disabled;    // the state of each mmu_disable call
  std::function<void(const char *)> observer;  // told "mmu_enable" or "mmu_disable"
};
extern Fake_mmu fake_mmu;
