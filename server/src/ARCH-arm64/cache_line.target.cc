// Barrier and cache maintenance by address (see cache_line.h).
#include "cache_line.h"

void dsb_sy() { asm volatile("dsb sy" ::: "memory"); }

void cache_clean_line(const void *addr) { asm volatile("dc cvac, %0" ::"r"(addr) : "memory"); }

void cache_invalidate_line(const void *addr)
{
  asm volatile("dc ivac, %0" ::"r"(addr) : "memory");
}
