#pragma once
// A full-system barrier and cache maintenance of one data cache line by address, for memory
// that another processor reads and writes past the ARM's data cache (target: dsb sy, dc cvac,
// dc ivac; the host tests record the calls).
void dsb_sy();
void cache_clean_line(const void *addr);
void cache_invalidate_line(const void *addr);
