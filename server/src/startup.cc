// The start-up sequence: drives every subsystem in a fixed order from the banner to the call of
// the kernel entry.  The order matters: regions are reserved before anything is placed, the
// kernel's binary is reserved before the modules move, the modules move before any binary is
// loaded, and each kernel info page is filled last, from the final state of both region lists.
#include "startup.h"

#include <stdio.h>

#include "assert_sites.h"
#include "boot_log.h"
#include "boot_modules.h"
#include "cmdline.h"
#include "console.h"
#include "copy_phase.h"
#include "elf_loader.h"
#include "image_info.h"
#include "init_kip.h"
#include "kernel_options_fill.h"
#include "kernel_uart_fill.h"
#include "loader_stops.h"
#include "panic.h"
#include "platform.h"
#include "region.h"
#include "screen.h"

#ifndef BUILD_NUMBER
#define BUILD_NUMBER 0
#endif
#define STRINGIFY2(x) #x
#define STRINGIFY(x) STRINGIFY2(x)

uint64_t mod_addr = 0x01100000;

namespace {

// The most nodes (kernel instances) one boot prepares; a platform that reports more stops the
// boot with a message rather than overrun the per-node table.
constexpr unsigned max_nodes = 16;

// A node's root pager and root task between reserving their ranges and loading them: the
// module indexes (-1: the node has none) and the load offsets reserve_binary decided.
struct Node_binaries
{
  int tessel = -1;
  int roottask = -1;
  uint64_t tessel_offset = 0;
  uint64_t roottask_offset = 0;
};

// The kernel's module and load offset, shared by all nodes.
struct Kernel_binary
{
  int index;
  uint64_t offset = 0;
};

Region bootstrap_region()
{
  return Region(current_platform->to_phys(loader_base()),
                current_platform->to_phys(loader_own_end()) - 1, ".bootstrap", Region::Boot, 0,
                false);
}

// "-noserial": the loader's console goes quiet at once, and the kernel is told through the
// options flags (kernel_uart_flags is ORed into every kernel options page).
void apply_noserial(Loader_options const &options)
{
  if (options.noserial) {
    set_stdout_uart(nullptr);
    kernel_uart_flags |= kopt_noserial;
  }
}

// The kernel's command line as its record holds it: the first kernel record of the first node
// (the one the boot loads), read without any report, since the store reports a malformed
// record when the boot looks the kernel up; null without one.
const char *kernel_record_cmdline(Platform_arm &plat)
{
  Boot_modules_image_mode &mods = plat.modules();
  for (unsigned i = 0; i < mods.num_modules(); ++i)
    if (mods.kind(i) == Boot_image::Kind_kernel && mods.belongs_to(i, plat.first_node()))
      return mods.cmdline(i);
  return nullptr;
}

// The screen console, unless "-noscreen" stands on the loader's or the kernel's command line:
// then no frame buffer is asked for and the kernel is told of none.
void start_screen_unless_told(Platform_arm &plat, Loader_options const &options)
{
  const char *kernel_cmdline = kernel_record_cmdline(plat);
  set_screen_wanted(!options.noscreen && !(kernel_cmdline && check_arg(kernel_cmdline, "-noscreen")));
  Framebuffer fb;
  if (screen_wanted() && plat.find_framebuffer(fb))
    start_screen(fb);
}

[[noreturn]] void hang_without_platform()
{
  printf("No platform found, hangup.");
  stop(nullptr);
}

void wait_for_key(Loader_options const &options)
{
  if (!options.wait)
    return;
  puts("\nWz Bootstrapper is waiting for key input to continue...");
  if (console_getchar() == -1)
    puts("   ...no key input available.");
  else
    puts("    ...going on.");
}

void print_banner()
{
  puts("\nWz Bootstrapper");
  puts("  Build: #" STRINGIFY(BUILD_NUMBER) " " __DATE__ " " __TIME__ ", gcc " __VERSION__);
}

// Sets up both region lists and fills the RAM list, from "-mem=" or else from the board.
void learn_ram(Platform_arm &plat, Loader_options const &options)
{
  regions_list.init(regions_list_storage, regions_list_capacity, "regions");
  ram_list.init(ram_list_storage, ram_list_capacity, "RAM", options.maxmem);

  // RAM given by "-mem=" replaces what the board reports, and the whole of the platform's
  // collect_ram is skipped with it: on the Pi 3 and 4 the firmware queries and the board line
  // (the secondary CPUs' spin page stays reserved, by reserve_platform_regions); on the Pi 5
  // the device tree's memory, its reserved ranges and the blob's own region; on the UEFI
  // platform the firmware's memory map, with the ACPI ranges it reserves.
  if (!add_mem_options(options))
    plat.collect_ram();
  ram_list.dump_ram(true);
}

// The ranges nothing may be placed on: the platform's, the loader's own image, the CPU boot
// code.
void reserve_fixed_ranges(Platform_arm &plat)
{
  plat.reserve_platform_regions();
  reserve_screen();
  regions_list.add(bootstrap_region());
  plat.reserve_cpu_boot();
}

// Which binaries a pass reserves: the plain ones before the modules move, the compressed ones
// behind it, since their headers are known only once they are decoded into their places (their
// segments then must not fall on the packed modules: the overlap stops the boot).
enum class Binaries { plain, compressed };

// Decides where the kernel and every node's root pager and root task go and reserves their
// ranges.
void reserve_binaries(Boot_modules_image_mode &mods, Kernel_binary &kernel, unsigned first_node,
                      unsigned nodes, Node_binaries *node_binaries, Binaries pass,
                      bool const *deferred)
{
  // deferred: [0] the kernel, [1 + 2i] node i's root pager, [2 + 2i] its root task.
  auto reserve = [&](int index, unsigned slot, Region::Type type, uint64_t *offset, unsigned node,
                     uint64_t min_align) {
    if (index >= 0 && deferred[slot] == (pass == Binaries::compressed))
      reserve_binary(mods.module(unsigned(index)), type, offset, node, min_align);
  };
  reserve(kernel.index, 0, Region::Kern, &kernel.offset, first_node, kernel_min_align);

  for (unsigned i = 0; i < nodes; ++i) {
    unsigned node = first_node + i;
    Node_binaries &b = node_binaries[i];
    reserve(b.tessel, 1 + 2 * i, Region::Tessel, &b.tessel_offset, node, 0);
    reserve(b.roottask, 2 + 2 * i, Region::Root, &b.roottask_offset, node, 0);
  }
}

// Which of the binaries reserve_binaries reserves in its compressed pass.
void defer_compressed(Boot_modules_image_mode const &mods, Kernel_binary const &kernel, unsigned nodes,
                      Node_binaries const *node_binaries, bool *deferred)
{
  auto compressed = [&mods](int index) { return index >= 0 && mods.compressed(unsigned(index)); };
  deferred[0] = compressed(kernel.index);
  for (unsigned i = 0; i < nodes; ++i) {
    deferred[1 + 2 * i] = compressed(node_binaries[i].tessel);
    deferred[2 + 2 * i] = compressed(node_binaries[i].roottask);
  }
}

// The module info block lists every kernel, root pager and root task record, but only the first
// match is loaded: for the kernel the first kernel record, for each node the first root pager
// and root task that name it.  Every other one is reported, with the one loaded in its place.
void warn_unloaded_binaries(Boot_modules_image_mode const &mods, Kernel_binary const &kernel,
                            unsigned first_node, unsigned nodes, Node_binaries const *loaded)
{
  int tessels[max_nodes], roottasks[max_nodes];
  for (unsigned n = 0; n < nodes; ++n)
    tessels[n] = loaded[n].tessel, roottasks[n] = loaded[n].roottask;
  mods.warn_unloaded(kernel.index, first_node, nodes, tessels, roottasks);
}

// Loads one node's root pager and root task (a warning for each that is missing) and fills
// the node's kernel info page and kernel options page.
void load_node(Platform_arm &plat, Boot_modules_image_mode &mods, Kernel_binary const &kernel,
               unsigned node, Node_binaries const &b, wz_kernel_info_t *kip,
               wzutil_wzmod_info *mbi, const char *kernel_cmdline, boot_info_t &boot_info)
{
  plat.setup_kernel_config(kip);

  boot_info.tessel_entry = 0;
  boot_info.roottask_entry = 0;
  boot_info.platform_name = plat.platform_name();
  if (b.tessel < 0)
    printf("  WARNING: No tessel module for node %d -- setup might not boot!\n", node);
  else
    boot_info.tessel_entry = load_binary(mods.module(b.tessel), "[TESSEL]", b.tessel_offset);
  if (b.roottask < 0)
    printf("  WARNING: No roottask module for node %d -- setup might not boot!\n", node);
  else
    boot_info.roottask_entry =
        load_binary(mods.module(b.roottask), "[ROOTTASK]", b.roottask_offset);

  plat.late_kip_setup(kip, mbi);

  Kernel_options *options = find_kernel_options(mods.module(kernel.index), kernel.offset, node, kip);
  apply_kernel_cmdline(kernel_cmdline, options);
  copy_kernel_uart(options);
  fill_utest_placeholder(kernel_cmdline, kip);
  init_kip(kip, &boot_info, mbi, ram_list, regions_list);
  plat.fill_kernel_options(options);
}

// The loader's own range becomes free for the kernel; the final regions list is printed.
void release_loader()
{
  regions_list.sub(bootstrap_region());
  regions_list.optimize();
  regions_list.dump();
}

} // namespace

void startup(const char *cmdline)
{
  // The log is kept from here on, whatever the console does.
  set_console_sink(Sink_slot::Log, &boot_log);
  // The line is read once; every step below reads the record.
  Loader_options const options = read_loader_options(cmdline);

  apply_noserial(options);
  if (!current_platform)
    hang_without_platform();
  Platform_arm &plat = *current_platform;
  start_screen_unless_told(plat, options);

  wait_for_key(options);
  print_banner();

  Internal_module_list internal_modules;
  internal_modules.push_front(&log_module);
  plat.attach_dt(internal_modules);

  learn_ram(plat, options);
  reserve_fixed_ranges(plat);

  Boot_modules_image_mode &mods = plat.modules();
  mods.reserve();
  begin_copy_phase(options);
  // "-verify": every module against its record's digest, before anything reads or moves them.
  if (options.verify)
    mods.verify_digests();

  mod_addr = modaddr_option(options, mod_addr);
  mod_addr = round_mod_addr(mod_addr);

  Kernel_binary kernel{mods.find_module(Boot_image::Kind_kernel, 0)};
  unsigned first_node = plat.first_node();
  unsigned nodes = plat.num_nodes();
  if (kernel.index < 0)
    panic(stop_no_kernel);
  if (nodes > max_nodes)
    panic("Too many nodes: %u (at most %u)", nodes, max_nodes);
  Node_binaries node_binaries[max_nodes];

  bool deferred[1 + 2 * max_nodes] = {};
  for (unsigned i = 0; i < nodes; ++i) {
    node_binaries[i].tessel = mods.find_module(Boot_image::Kind_tessel, first_node + i);
    node_binaries[i].roottask = mods.find_module(Boot_image::Kind_roottask, first_node + i);
  }
  defer_compressed(mods, kernel, nodes, node_binaries, deferred);
  reserve_binaries(mods, kernel, first_node, nodes, node_binaries, Binaries::plain, deferred);
  warn_unloaded_binaries(mods, kernel, first_node, nodes, node_binaries);

  wzutil_wzmod_info *mbi = mods.construct_mbi(mod_addr, internal_modules);
  reserve_binaries(mods, kernel, first_node, nodes, node_binaries, Binaries::compressed, deferred);
  WZ_ASSERT_SITE(mbi->mods_count <= 128, assert_site::mbi_entry_limit);
  WZ_ASSERT_SITE(plat.current_node() == first_node, assert_site::boot_on_first_node);
  describe_screen(mbi);

  // The kernel's own entry comes first in the block; its command line is the kernel's.
  const Module_entry *kernel_entry_rec = reinterpret_cast<const Module_entry *>(mbi->mods_addr);
  const char *kernel_cmdline = reinterpret_cast<const char *>(kernel_entry_rec->cmdline);
  regions_list.optimize();

  boot_info_t boot_info{};
  boot_info.kernel_entry = load_binary(mods.module(kernel.index), "[KERNEL]", kernel.offset);

  wz_kernel_info_t *kip0 = find_kip(mods.module(kernel.index), kernel.offset, first_node);
  if (!kip0)
    panic(stop_no_kip);

  // Every node's page; a later node without a page of its own is skipped.
  for (unsigned i = 0; i < nodes; ++i) {
    unsigned node = first_node + i;
    wz_kernel_info_t *kip = kip0;
    if (i) {
      kip = find_kip(mods.module(kernel.index), kernel.offset, node);
      if (!kip)
        continue;
      if (kip != kip0)
        copy_version_strings(kip0, kip);
    }
    load_node(plat, mods, kernel, node, node_binaries[i], kip, mbi, kernel_cmdline, boot_info);
  }

  if (options.preset.enabled)
    preset_free_ram_keeping(options.preset.byte, mbi);

  release_loader();

  printf("  Starting kernel ");
  print_module_name(kernel_cmdline, "[KERNEL]");
  printf(" at %08lx\n", (unsigned long)boot_info.kernel_entry);
  console_flush();
  log_module.hand_over(boot_log);

  end_copy_phase();
  plat.start_kernel(boot_info.kernel_entry);
}
