// Platform_arm: the defaults every ARM64 platform inherits, and platform selection.
#include "platform.h"

#include "address_translation.h"
#include "cpu_boot.h"
#include "kernel_options.h"
#include "panic.h"
#include "region.h"

Platform_arm *current_platform;

// Addresses pass through unchanged until select_platform has set current_platform.
uint64_t to_phys(uint64_t a) { return current_platform ? current_platform->to_phys(a) : a; }
uint64_t to_virt(uint64_t a) { return current_platform ? current_platform->to_virt(a) : a; }

void select_platform(Platform_arm *const *table, unsigned size)
{
  for (unsigned i = 0; i < size; ++i) {
    Platform_arm *p = table[i];
    // Null slots are skipped and the first successful probe wins, so table order decides; with no
    // match current_platform keeps its earlier value.
    if (!p || !p->probe())
      continue;
    // Set before init() so that to_phys and to_virt already forward to p while it runs.
    current_platform = p;
    p->init();
    return;
  }
}

void select_platform()
{
  select_platform(platform_table, platform_table_size);
}

void Platform_arm::reboot()
{
  stop(nullptr);
}

void Platform_arm::fill_kernel_options(Kernel_options *options)
{
  // Orders earlier memory accesses before the release address store, which writes 0 when the weak
  // symbol is absent.
  data_memory_barrier();
  store_cpu_release_addr(options, linked_cpu_release_addr());
}

void Platform_arm::reserve_cpu_boot()
{
  Cpu_boot_block block = linked_cpu_boot_block();
  if (!block.start)
    return;
  regions_list.add(Region::start_size(block.start, block.end - block.start, ".cpu_boot",
                                      Region::Root, 0, false),
                   true);
}

void Platform_arm::start_kernel(uint64_t entry)
{
  call_kernel_entry(entry);
  // Reached only if the kernel returns.
  boot_exit(-100);
}
