#pragma once
// The kernel options page: a 192-byte record inside the kernel's image that carries the
// kernel's boot-time switches.  The kernel parses no command line of its own; the loader turns
// the options it knows into fields of this record.  Shared with the kernel, so the record
// itself needs nothing but <stdint.h>.
#include <stdint.h>

enum : uint32_t
{
  // The bytes 'C', 'K', 'z', 'W' read as a little-endian word.
  kernel_options_magic = 0x577A4B43,
  kernel_options_version = 4,
};

// Flag bits of Kernel_options::flags.
enum : uint32_t
{
  kopt_wait = 0x1,
  kopt_serial_esc = 0x2,
  kopt_noserial = 0x4,
  kopt_noscreen = 0x8,
  kopt_esc = 0x10,
  kopt_nokdx = 0x20,
  kopt_nohlt = 0x80,
  kopt_apic = 0x100,
  kopt_loadcnt = 0x200,
  kopt_watchdog = 0x400,
  kopt_irq0 = 0x2000,
  kopt_nosfn = 0x8000,
  kopt_kdx_never_stop = 0x10000,
  kopt_kmemsize = 0x20000,
  kopt_tbuf_entries = 0x40000,
  kopt_out_buf = 0x80000,
  kopt_uart_mask = 0x700000,   // which parts of uart are valid (set by the loader's platform)
  kopt_kdx_cmd = 0x800000,
};

// Little-endian, no padding.  magic, version, flags and cpu_release_addr may lie unaligned in
// the kernel image: the loader reads and writes them byte-wise.
struct __attribute__((packed)) Kernel_options
{
  uint32_t magic;               // 0x00
  uint32_t version;             // 0x04
  uint32_t flags;               // 0x08
  uint32_t kmemsize;            // 0x0C
  uint8_t uart[28];             // 0x10: the platform's UART description
  uint64_t cpu_release_addr;    // 0x2C: where secondary CPUs wait for their entry
  char kdx_cmd[128];            // 0x34: NUL-terminated command for the kernel debugger
  uint32_t tbuf_entries;        // 0xB4
  uint32_t out_buf;             // 0xB8
  uint32_t node;                // 0xBC
};

static_assert(__builtin_offsetof(Kernel_options, kmemsize) == 0x0C, "options layout");
static_assert(__builtin_offsetof(Kernel_options, uart) == 0x10, "options layout");
static_assert(__builtin_offsetof(Kernel_options, cpu_release_addr) == 0x2C, "options layout");
static_assert(__builtin_offsetof(Kernel_options, kdx_cmd) == 0x34, "options layout");
static_assert(__builtin_offsetof(Kernel_options, tbuf_entries) == 0xB4, "options layout");
static_assert(__builtin_offsetof(Kernel_options, out_buf) == 0xB8, "options layout");
static_assert(__builtin_offsetof(Kernel_options, node) == 0xBC, "options layout");
static_assert(sizeof(Kernel_options) == 0xC0, "options layout");

// ---- The loader's side: finding and filling the record.
struct Module;
struct wz_kernel_info_t;

// One option the loader knows on the kernel's command line.  Every name begins with a blank:
// an option counts only where a blank precedes it.  field is the byte offset of the value
// inside Kernel_options, 0 for plain switches.
struct Kernel_option
{
  const char *name;
  uint32_t flag;
  unsigned field;
};
enum : unsigned { kernel_option_count = 16, kernel_value_option_count = 3 };
// The three value options first, then the 13 switches.
extern const Kernel_option kernel_option_table[kernel_option_count];

// The node's record in the loaded kernel (module at its final place, load offset as reserved):
// through the kernel's options segment, or assumed on the page behind the kernel info page.
// Checks magic and version; does not return on failure.
Kernel_options *find_kernel_options(Module const &kernel, uint64_t offset, unsigned node,
                                    wz_kernel_info_t *kip);
// Sets flags and fields from the kernel's command line (only ORs bits into flags).
void apply_kernel_cmdline(const char *cmdline, Kernel_options *options);
// Writes the value of "-utest_opts=" into the "utest_opts=" feature strings of the page.
void fill_utest_placeholder(const char *cmdline, wz_kernel_info_t *kip);
