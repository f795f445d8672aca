// The start-up sequence: drives every subsystem in a fixed order from the banner to the call of
// the kernel entry.  The order matters: regions are reserved before anything is placed, the
// kernel's binary is reserved before the modules move, the modules move before any binary is
// loaded, and each kernel info page is filled last, from the final state of both region lists.
#include "startup.h"

#include <stdio.h>
#include <string.h>

#include "boot_modules.h"
#include "cmdline.h"
#include "console.h"
#include "efi_services.h"
#include "elf_loader.h"
#include "image_info.h"
#include "kernel_options.h"
#include "kernel_uart.h"
#include "kip.h"
#include "panic.h"
#include "platform.h"
#include "region.h"

#ifndef BUILD_NUMBER
#define BUILD_NUMBER 0
#endif
#define STRINGIFY2(x) #x
#define STRINGIFY(x) STRINGIFY2(x)

uint64_t mod_addr = 0x01100000;

namespace {

Region bootstrap_region()
{
  return Region(current_platform->to_phys(loader_base()),
                current_platform->to_phys(loader_own_end()) - 1, ".bootstrap", Region::Boot, 0,
                false);
}

} // namespace

void startup(const char *cmdline)
{
  if (!cmdline || !*cmdline)
    cmdline = "";

  if (check_arg(cmdline, "-noserial")) {
    set_stdout_uart(nullptr);
    kernel_uart_flags |= 4;
  }

  if (!current_platform) {
    printf("No platform found, hangup.");
    fflush(stdout);
    for (;;)
      ;
  }
  Platform_arm *plat = current_platform;

  if (check_arg(cmdline, "-wait")) {
    puts("\nWz Bootstrapper is waiting for key input to continue...");
    if (console_getchar() == -1)
      puts("   ...no key input available.");
    else
      puts("    ...going on.");
  }

  puts("\nWz Bootstrapper");
  puts("  Build: #" STRINGIFY(BUILD_NUMBER) " " __DATE__ " " __TIME__ ", gcc " __VERSION__);

  Internal_module_list internal_modules;
  plat->attach_dt(internal_modules);

  regions_list.init(regions_list_storage, regions_list_capacity, "regions");
  ram_list.init(ram_list_storage, ram_list_capacity, "RAM", maxmem_limit(cmdline));

  if (!add_mem_options(cmdline))
    plat->collect_ram();
  ram_list.dump_ram(true);

  plat->reserve_platform_regions();
  regions_list.add(bootstrap_region());
  plat->reserve_cpu_boot();

  Boot_modules_image_mode &mods = plat->modules();
  mods.reserve();

  mod_addr = modaddr_option(cmdline, mod_addr);
  mod_addr = round_mod_addr(mod_addr);

  Preset preset = presetmem_option(cmdline);

  int kernel = mods.find_module(Boot_image::Kind_kernel, 0);
  unsigned first_node = plat->first_node();
  unsigned nodes = plat->num_nodes();
  uint64_t tessel_offsets[nodes];   // per-node load offsets, on the stack
  uint64_t roottask_offsets[nodes];
  if (kernel < 0)
    panic("No kernel module available");

  uint64_t kernel_offset = 0;
  reserve_binary(mods.module(kernel), Region::Kern, &kernel_offset, first_node, 0x200000);

  for (unsigned i = 0; i < nodes; ++i) {
    unsigned node = first_node + i;
    tessel_offsets[i] = roottask_offsets[i] = 0;
    int t = mods.find_module(Boot_image::Kind_tessel, node);
    if (t >= 0)
      reserve_binary(mods.module(t), Region::Tessel, &tessel_offsets[i], node, 0);
    int r = mods.find_module(Boot_image::Kind_roottask, node);
    if (r >= 0)
      reserve_binary(mods.module(r), Region::Root, &roottask_offsets[i], node, 0);
  }

  wzutil_wzmod_info *mbi = mods.construct_mbi(mod_addr, internal_modules);
  WZ_ASSERT_AT(mbi->mods_count <= 128, "mbi->mods_count <= 128", "startup", 824);
  WZ_ASSERT_AT(plat->current_node() == first_node, "plat->current_node() == first_node",
               "startup", 825);

  const Module_entry *kernel_entry_rec = reinterpret_cast<const Module_entry *>(mbi->mods_addr);
  const char *kernel_cmdline = reinterpret_cast<const char *>(kernel_entry_rec->cmdline);
  regions_list.optimize();

  boot_info_t boot_info{};
  boot_info.kernel_entry = load_binary(mods.module(kernel), "[KERNEL]", kernel_offset);

  wz_kernel_info_t *kip0 = find_kip(mods.module(kernel), kernel_offset, first_node);
  if (!kip0)
    panic("No KIP found!");

  for (unsigned i = 0; i < nodes; ++i) {
    unsigned node = first_node + i;
    wz_kernel_info_t *kip = kip0;
    if (i) {
      kip = find_kip(mods.module(kernel), kernel_offset, node);
      if (!kip)
        continue;
      if (kip != kip0)
        copy_version_strings(kip0, kip);
    }

    plat->setup_kernel_config(kip);

    boot_info.tessel_entry = 0;
    boot_info.roottask_entry = 0;
    int t = mods.find_module(Boot_image::Kind_tessel, node);
    if (t < 0)
      printf("  WARNING: No tessel module for node %d -- setup might not boot!\n", node);
    else
      boot_info.tessel_entry = load_binary(mods.module(t), "[TESSEL]", tessel_offsets[i]);
    int r = mods.find_module(Boot_image::Kind_roottask, node);
    if (r < 0)
      printf("  WARNING: No roottask module for node %d -- setup might not boot!\n", node);
    else
      boot_info.roottask_entry = load_binary(mods.module(r), "[ROOTTASK]", roottask_offsets[i]);

    plat->late_kip_setup(kip);

    Kernel_options *options = find_kernel_options(mods.module(kernel), kernel_offset, node, kip);
    apply_kernel_cmdline(kernel_cmdline, options);
    copy_kernel_uart(options);
    fill_utest_placeholder(kernel_cmdline, kip);
    init_kip(kip, &boot_info, mbi, ram_list, regions_list);
    plat->fill_kernel_options(options);
  }

  if (preset.enabled)
    preset_free_ram(preset.byte);

  regions_list.sub(bootstrap_region());
  regions_list.optimize();
  regions_list.dump();

  printf("  Starting kernel ");
  print_module_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", (unsigned long)boot_info.kernel_entry);
  fflush(stdout);

  efi.claim_loaded_ranges();
  plat->start_kernel(boot_info.kernel_entry);
}
