#pragma once
// The device tree handed on to the root task as the extra module ".fdt": the blob as it is when
// the module info block is built.  A platform that hands on its tree attaches it in attach_dt.
#include <stdint.h>
#include "boot_modules.h"
#include "dt.h"
#include "module_info.h"

struct Fdt_module : Internal_module
{
  Dt const &dt;
  explicit Fdt_module(Dt const &d) : Internal_module(".fdt"), dt(d) {}
  void fill_entry(Module_entry *entry) override
  {
    entry->mod_start = reinterpret_cast<uintptr_t>(dt.fdt);
    entry->mod_end = dt.fdt ? entry->mod_start + dt.total_size() : 0;
  }
};
