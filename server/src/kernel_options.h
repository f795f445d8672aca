#pragma once
// The kernel options page: a 192-byte record inside the kernel's image that carries the
// kernel's boot-time switches.  The kernel parses no command line of its own; the loader turns
// the options it knows into fields of this record.  Shared with the kernel: the constants
// serve C, C++ and assembly; the record needs nothing but <stdint.h> and compiles as C and C++.

// The bytes 'C', 'K', 'z', 'W' read as a little-endian word.
#define KOPTS_MAGIC 0x577A4B43
#define KOPTS_VERSION 4
#define KOPTS_SIZE 0xC0

// Byte offsets of the fields, for assembly; the record below is checked against them.
#define KOPTS_OFFSET_MAGIC 0x00
#define KOPTS_OFFSET_VERSION 0x04
#define KOPTS_OFFSET_FLAGS 0x08
#define KOPTS_OFFSET_KMEMSIZE 0x0C
#define KOPTS_OFFSET_UART 0x10
#define KOPTS_OFFSET_CPU_RELEASE_ADDR 0x2C
#define KOPTS_OFFSET_KDX_CMD 0x34
#define KOPTS_OFFSET_TBUF_ENTRIES 0xB4
#define KOPTS_OFFSET_OUT_BUF 0xB8
#define KOPTS_OFFSET_NODE 0xBC

// Flag bits of Kernel_options::flags.
#define KOPT_WAIT 0x1
#define KOPT_SERIAL_ESC 0x2
#define KOPT_NOSERIAL 0x4
#define KOPT_NOSCREEN 0x8
#define KOPT_ESC 0x10
#define KOPT_NOKDX 0x20
#define KOPT_NOHLT 0x80
#define KOPT_APIC 0x100
#define KOPT_LOADCNT 0x200
#define KOPT_WATCHDOG 0x400
#define KOPT_IRQ0 0x2000
#define KOPT_NOSFN 0x8000
#define KOPT_KDX_NEVER_STOP 0x10000
#define KOPT_KMEMSIZE 0x20000
#define KOPT_TBUF_ENTRIES 0x40000
#define KOPT_OUT_BUF 0x80000
#define KOPT_UART_MASK 0x700000   // which parts of uart are valid (set by the loader's platform)
#define KOPT_KDX_CMD 0x800000

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
#define KOPTS_ASSERT(what, why) static_assert(what, why)
#else
#define KOPTS_ASSERT(what, why) _Static_assert(what, why)
#endif

// Little-endian, no padding.  magic, version, flags and cpu_release_addr may lie unaligned in
// the kernel image: the loader reads and writes them byte-wise.
struct __attribute__((packed)) Kernel_options
{
  uint32_t magic;               // 0x00
  uint32_t version;             // 0x04
  uint32_t flags;               // 0x08
  uint32_t kmemsize;            // 0x0C
  uint8_t uart[28];             // 0x10: the platform's UART description (kernel_uart.h)
  uint64_t cpu_release_addr;    // 0x2C: where secondary CPUs wait for their entry
  char kdx_cmd[128];            // 0x34: NUL-terminated command for the kernel debugger
  uint32_t tbuf_entries;        // 0xB4
  uint32_t out_buf;             // 0xB8
  uint32_t node;                // 0xBC
};
typedef struct Kernel_options Kernel_options;

#define KOPTS_AT(field, off) KOPTS_ASSERT(__builtin_offsetof(Kernel_options, field) == (off), "options layout")
KOPTS_AT(magic, KOPTS_OFFSET_MAGIC);
KOPTS_AT(version, KOPTS_OFFSET_VERSION);
KOPTS_AT(flags, KOPTS_OFFSET_FLAGS);
KOPTS_AT(kmemsize, KOPTS_OFFSET_KMEMSIZE);
KOPTS_AT(uart, KOPTS_OFFSET_UART);
KOPTS_AT(cpu_release_addr, KOPTS_OFFSET_CPU_RELEASE_ADDR);
KOPTS_AT(kdx_cmd, KOPTS_OFFSET_KDX_CMD);
KOPTS_AT(tbuf_entries, KOPTS_OFFSET_TBUF_ENTRIES);
KOPTS_AT(out_buf, KOPTS_OFFSET_OUT_BUF);
KOPTS_AT(node, KOPTS_OFFSET_NODE);
#undef KOPTS_AT
KOPTS_ASSERT(sizeof(Kernel_options) == KOPTS_SIZE, "options layout");
#undef KOPTS_ASSERT

#ifdef __cplusplus
// The loader's names for the constants.
enum : uint32_t
{
  kernel_options_magic = KOPTS_MAGIC,
  kernel_options_version = KOPTS_VERSION,
};

enum : uint32_t
{
  kopt_wait = KOPT_WAIT,
  kopt_serial_esc = KOPT_SERIAL_ESC,
  kopt_noserial = KOPT_NOSERIAL,
  kopt_noscreen = KOPT_NOSCREEN,
  kopt_esc = KOPT_ESC,
  kopt_nokdx = KOPT_NOKDX,
  kopt_nohlt = KOPT_NOHLT,
  kopt_apic = KOPT_APIC,
  kopt_loadcnt = KOPT_LOADCNT,
  kopt_watchdog = KOPT_WATCHDOG,
  kopt_irq0 = KOPT_IRQ0,
  kopt_nosfn = KOPT_NOSFN,
  kopt_kdx_never_stop = KOPT_KDX_NEVER_STOP,
  kopt_kmemsize = KOPT_KMEMSIZE,
  kopt_tbuf_entries = KOPT_TBUF_ENTRIES,
  kopt_out_buf = KOPT_OUT_BUF,
  kopt_uart_mask = KOPT_UART_MASK,
  kopt_kdx_cmd = KOPT_KDX_CMD,
};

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

class Elf_file;
class Loaded_bytes;

// What the loader says when it finds no record it can fill.
extern const char kernel_options_no_node[];     // "Cannot find node in kernel options page"
extern const char kernel_options_not_found[];   // "Could not find kernel options page"
extern const char kernel_options_bad_version[]; // "Cannot boot kernel with ... version: %lu, need %u"

// The loader's search for a node's record in the loaded kernel (placed with offset): through
// the kernel's type 0x11 segment, records of sizeof(Kernel_options) bytes one behind the
// other from the segment's start, up to the first that is not inside one loadable segment,
// the first whose node field is node; without that segment, the record on the first page
// boundary behind the first kip_min_size bytes of the kernel info page at kip.  The record
// must then lie in a loadable segment and carry the magic and the version.
struct Options_search
{
  enum Verdict { found, no_node, not_loaded, bad_magic, bad_version } verdict;
  bool via_segment;
  uint64_t address;   // the record (no_node: 0)
  uint32_t magic, version;
  uint64_t segment_paddr, segment_size;  // via_segment: the type 0x11 segment
  // The loader's message for a verdict other than found (a printf format: the version and
  // the version needed follow).
  const char *message() const;
};
Options_search search_kernel_options(Elf_file const &kernel, uint64_t offset, unsigned node,
                                     uint64_t kip, Loaded_bytes const &loaded);

// The node's record in the loaded kernel (module at its final place, load offset as reserved):
// through the kernel's options segment, or assumed on the page behind the kernel info page.
// Checks magic and version; does not return on failure.
Kernel_options *find_kernel_options(Module const &kernel, uint64_t offset, unsigned node,
                                    wz_kernel_info_t *kip);
// Sets flags and fields from the kernel's command line (only ORs bits into flags).
void apply_kernel_cmdline(const char *cmdline, Kernel_options *options);
// Writes the value of "-utest_opts=" into the "utest_opts=" feature strings of the page.
void fill_utest_placeholder(const char *cmdline, wz_kernel_info_t *kip);
#endif // __cplusplus
#endif // __ASSEMBLER__
