#pragma once
// Translation between the addresses the loader runs at and the physical addresses it hands on,
// through the current platform (identity before one is selected).  Kept apart from platform.h
// so that code the platform itself uses, such as the module store, needs no platform header.
#include <stdint.h>

uint64_t to_phys(uint64_t address);
uint64_t to_virt(uint64_t address);
