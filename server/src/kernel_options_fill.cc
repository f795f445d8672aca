// The kernel options page: found in the loaded kernel and filled from the kernel's command
// line.
#include "kernel_options_fill.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmdline.h"
#include "cpu_boot.h"
#include "elf.h"
#include "kernel_records.h"
#include "kip.h"
#include "le_bytes.h"
#include "module.h"
#include "panic.h"

#define KOPT_FIELD(f) unsigned(offsetof(Kernel_options, f))

const Kernel_option kernel_option_table[kernel_option_count] = {
  {" -kmemsize", kopt_kmemsize, KOPT_FIELD(kmemsize)},
  {" -tbuf_entries", kopt_tbuf_entries, KOPT_FIELD(tbuf_entries)},
  {" -out_buf", kopt_out_buf, KOPT_FIELD(out_buf)},
  {" -wait", kopt_wait, 0},
  {" -serial_esc", kopt_serial_esc, 0},
  {" -noserial", kopt_noserial, 0},
  {" -noscreen", kopt_noscreen, 0},
  {" -esc", kopt_esc, 0},
  {" -nokdx", kopt_nokdx, 0},
  {" -nohlt", kopt_nohlt, 0},
  {" -apic", kopt_apic, 0},
  {" -loadcnt", kopt_loadcnt, 0},
  {" -watchdog", kopt_watchdog, 0},
  {" -irq0", kopt_irq0, 0},
  {" -nosfn", kopt_nosfn, 0},
  {" -kdx_never_stop", kopt_kdx_never_stop, 0},
};

namespace {

enum : unsigned { kdx_cmd_max = 127 };
const char utest_option[] = "-utest_opts=";
const char utest_feature[] = "utest_opts=";

// The record may lie at any byte address inside the kernel image: 32-bit fields are read and
// written byte-wise.
uint32_t get32(const Kernel_options *o, unsigned field)
{
  return uint32_t(read_le(reinterpret_cast<const uint8_t *>(o) + field, 4));
}

void put32(Kernel_options *o, unsigned field, uint32_t v)
{
  write_le(reinterpret_cast<uint8_t *>(o) + field, 4, v);
}

void or_flags(Kernel_options *o, uint32_t bits)
{
  put32(o, KOPT_FIELD(flags), get32(o, KOPT_FIELD(flags)) | bits);
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where the value of an option found at p starts, or null when the option is not followed by
// ' ' or '='.
const char *value_behind(const char *cmdline, const char *name)
{
  const char *p = strstr(cmdline, name);
  if (!p)
    return nullptr;
  p += strlen(name);
  return *p == ' ' || *p == '=' ? p + 1 : nullptr;
}

} // namespace

Kernel_options *find_kernel_options(Module const &kernel, uint64_t offset, unsigned node,
                                    wz_kernel_info_t *kip)
{
  Elf_file const file(kernel);
  Options_search const o =
      search_kernel_options(file, offset, node, reinterpret_cast<uintptr_t>(kip), In_memory());
  if (o.via_segment && o.address)
    printf("  found node %u kernel options (via ELF) at %p\n", node, (void *)o.address);
  if (!o.via_segment)
    puts("  assuming kernel options directly following the KIP.");
  if (o.verdict != Options_search::found)
    panic(o.message(), (unsigned long)o.version, unsigned(kernel_options_version));
  return reinterpret_cast<Kernel_options *>(o.address);
}

void apply_kernel_cmdline(const char *cmdline, Kernel_options *options)
{
  if (!cmdline)
    return;

  for (unsigned i = kernel_value_option_count; i < kernel_option_count; ++i)
    if (strstr(cmdline, kernel_option_table[i].name))
      or_flags(options, kernel_option_table[i].flag);

  for (unsigned i = 0; i < kernel_value_option_count; ++i) {
    Kernel_option const &opt = kernel_option_table[i];
    const char *value = value_behind(cmdline, opt.name);
    if (!value)
      continue;
    or_flags(options, opt.flag);
    put32(options, opt.field, uint32_t(strtol(value, nullptr, 0)));
  }

  if (const char *cmd = value_behind(cmdline, " -kdx_cmd")) {
    or_flags(options, kopt_kdx_cmd);
    unsigned n = 0;
    while (n < kdx_cmd_max && cmd[n] && cmd[n] != ' ') {
      options->kdx_cmd[n] = cmd[n];
      ++n;
    }
    options->kdx_cmd[n] = 0;
  }

  if (strstr(cmdline, "-comport") || strstr(cmdline, "-comspeed") || strstr(cmdline, "-comirq"))
    puts("WARNING: Command line options -comport, -comspeed and -comirq\n"
         "         have been moved to bootstrap and are shared between\n"
         "         Dromel and bootstrap now. Please remove them from\n"
         "         your Dromel command line, they do not have an effect\n"
         "         there.");
}

void fill_utest_placeholder(const char *cmdline, wz_kernel_info_t *kip)
{
  const char *arg = check_arg(cmdline, utest_option);
  if (!arg)
    return;
  const char *value = arg + strlen(utest_option);
  size_t value_len = 0;
  while (value[value_len] && !is_space(value[value_len]))
    ++value_len;

  // The strings are the page's: the walk ends at the first one that does not end inside it.
  char *const page_end = reinterpret_cast<char *>(kip) + 4096;
  auto string_end = [page_end](char *p) {
    return p < page_end ? static_cast<char *>(memchr(p, 0, size_t(page_end - p))) : nullptr;
  };
  size_t feature_len = strlen(utest_feature);
  char *s = reinterpret_cast<char *>(kip) + 16 * kip->offset_version_strings;
  char *e = string_end(s);   // the banner's NUL
  while (e && e + 1 < page_end && e[1]) {
    s = e + 1;
    e = string_end(s);
    if (!e)
      break;
    if (strncmp(s, utest_feature, feature_len))
      continue;
    size_t room = size_t(e - s) - feature_len;
    size_t n = value_len;
    if (n > room) {
      printf("Warning: %s argument too long for feature placeholder. Truncated to fit.\n",
             utest_option);
      n = room;
    }
    memcpy(s + feature_len, value, n);
  }
}

void store_cpu_release_addr(Kernel_options *options, uint64_t value)
{
  // The field at offset 0x2C is not 8-byte aligned in a record on an 8-byte boundary, and the
  // MMU may be off: written byte by byte, least significant first.
  volatile uint8_t *p = reinterpret_cast<uint8_t *>(options) + KOPT_FIELD(cpu_release_addr);
  for (unsigned i = 0; i < 8; ++i)
    p[i] = uint8_t(value >> (8 * i));
}
