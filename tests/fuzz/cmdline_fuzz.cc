// Fuzz target: the two command lines.  The input is the loader's own command line and, behind
// its first NUL byte, the kernel's (without a NUL both are the same text).
//
// The loader's line goes through every option procedure of the start-up sequence: the option
// search, "-maxmem=", "-mem=", "-modaddr", "-presetmem=".  When every RAM region it adds lies
// inside a small mapped window, the free-RAM preset runs too, with the reserved regions,
// everything outside RAM and what a module info block lists poisoned: the preset must write
// free RAM only.
//
// The kernel's line goes through the kernel options (flags, values, the debugger command) and
// the "-utest_opts=" placeholders of a kernel info page held in memory of exactly its size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "boot_modules.h"
#include "cmdline.h"
#include "fuzz_support.h"
#include "kernel_options_fill.h"
#include "kip.h"
#include "region.h"

namespace {

constexpr uint64_t window = 0x60000000, window_size = 0x100000;  // 1 MiB for the preset
constexpr uint64_t window_end = window + window_size;

const char *const loader_options[] = {"-noserial", "-wait", "-maxmem=", "-mem=", "-modaddr",
                                      "-presetmem="};

bool is_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void check_option_search(std::string const &line)
{
  for (const char *option : loader_options) {
    const char *hit = check_arg(line.c_str(), option);
    if (!hit)
      continue;
    size_t const at = size_t(hit - line.c_str());
    fuzz::check(at < line.size() && line.compare(at, strlen(option), option) == 0,
                "check_arg result is no match");
    fuzz::check(at == 0 || is_white_space(line[at - 1]), "check_arg match inside a word");
  }
}

bool ram_inside_window()
{
  for (Region const &r : ram_list)
    if (r.begin() < window || r.end() >= window_end)
      return false;
  return ram_list.count() > 0;
}

void loader_line(std::string const &line)
{
  const char *cmdline = line.c_str();
  check_option_search(line);

  fuzz::fresh_region_lists();
  Loader_options const options = read_loader_options(cmdline);
  ram_list.init(ram_list_storage, ram_list_capacity, "RAM", options.maxmem);
  if (!fuzz::run([&] { add_mem_options(options); }))
    return;
  fuzz::check_regions_sorted(ram_list, true);
  uint64_t addr = 0;
  if (!fuzz::run([&] { addr = round_mod_addr(modaddr_option(options, 0x01100000)); }))
    return;
  fuzz::check(addr % 4096 == 0, "module address not page aligned");

  Preset const preset = options.preset;
  if (!preset.enabled || !ram_inside_window())
    return;
  // Two taken ranges: one at the window's start, one in its middle.
  regions_list.add(Region(window, window + 0xfff, ".taken", Region::Boot));
  regions_list.add(Region(window + 0x40000, window + 0x40fff, ".taken", Region::Root));
  // The module info block lists a released file in free RAM and a module reaching out of the
  // first taken range (both inside the seeds' RAM): the preset must leave both alone.
  struct
  {
    wzutil_wzmod_info header;
    Module_entry entries[2];
  } mbi{};
  mbi.header.mods_addr = reinterpret_cast<uintptr_t>(mbi.entries);
  mbi.header.mods_count = 2;
  mbi.entries[0].mod_start = window + 0x2000;
  mbi.entries[0].mod_end = window + 0x2801;
  mbi.entries[1].mod_start = window + 0x800;
  mbi.entries[1].mod_end = window + 0x1800;
  fuzz::poison(window, window_end);
  for (Region const &r : ram_list)
    fuzz::unpoison(r.begin(), r.end() + 1);
  for (Region const &r : regions_list)
    fuzz::poison(r.begin(), r.end() + 1);
  for (Module_entry const &e : mbi.entries)
    fuzz::poison(e.mod_start, e.mod_end);
  unsigned const regions_before = regions_list.count();
  if (fuzz::run([&] { preset_free_ram_keeping(preset.byte, &mbi.header); }))
    fuzz::check(regions_list.count() == regions_before, "ranges kept from the preset left behind");
  fuzz::unpoison(window, window_end);
}

// A kernel info page with a banner and feature strings, two of them placeholders.
const char version_strings[] = "Dromel test banner\0abiver:3\0utest_opts=........\0mapdb\0"
                               "utest_opts=\0utest_opts=xy\0";
constexpr unsigned strings_at = 0x30;  // in units of 16 bytes

void kernel_line(std::string const &line)
{
  const char *cmdline = line.c_str();
  Kernel_options options;
  memset(&options, 0, sizeof(options));
  options.magic = kernel_options_magic;
  options.version = kernel_options_version;
  apply_kernel_cmdline(cmdline, &options);
  fuzz::check(memchr(options.kdx_cmd, 0, sizeof(options.kdx_cmd)) != nullptr,
              "debugger command without its NUL");

  uint8_t *page = static_cast<uint8_t *>(malloc(4096));
  memset(page, 0, 4096);
  auto *kip = reinterpret_cast<wz_kernel_info_t *>(page);
  kip->magic = kip_magic;
  kip->version = kip_version;
  kip->offset_version_strings = strings_at;
  memcpy(page + 16 * strings_at, version_strings, sizeof(version_strings));
  fill_utest_placeholder(cmdline, kip);
  // Placeholders keep their length: every NUL stays where it was.
  for (size_t i = 0; i < sizeof(version_strings); ++i)
    fuzz::check((page[16 * strings_at + i] == 0) == (version_strings[i] == 0),
                "placeholder length changed");
  free(page);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start_loader_target(window, window_size);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string const text(reinterpret_cast<const char *>(data), size);
  size_t const nul = text.find('\0');
  std::string const loader = text.substr(0, nul);
  std::string const kernel = nul == std::string::npos ? loader : text.substr(nul + 1);
  fuzz::on_loader_stack([&] {
    loader_line(loader);
    kernel_line(kernel);
  });
  fuzz::fresh_region_lists();
  return 0;
}
