#pragma once
// Waits measured on the core's generic counter (CNTPCT_EL0, counting at CNTFRQ_EL0 Hz as the
// firmware set it), the one clock every level of the loader can read without set-up.  A
// counter that does not run, or a frequency of 0, ends the wait after a bounded number of
// reads instead.
#include <stdint.h>

inline uint64_t counter_now()
{
  uint64_t v;
  asm volatile("isb\n mrs %0, cntpct_el0" : "=r"(v));
  return v;
}

inline uint64_t counter_frequency()
{
  uint64_t v;
  asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}

// Calls done() until it answers true or ms milliseconds have passed; whether it answered.
template <typename Done>
bool wait_ms_for(unsigned ms, Done done)
{
  uint64_t const ticks = counter_frequency() / 1000 * ms;
  uint64_t const most_reads = uint64_t(ms) * 100000;  // far more than ms take on any core
  uint64_t const start = counter_now();
  for (uint64_t reads = 0; reads < most_reads; ++reads) {
    if (done())
      return true;
    if (ticks && counter_now() - start >= ticks)
      return false;
  }
  return false;
}

inline void wait_ms(unsigned ms)
{
  wait_ms_for(ms, [] { return false; });
}
