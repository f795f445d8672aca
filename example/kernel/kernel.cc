// The example kernel: checks what the loader left in its kernel info page, its options record
// and the module info block, prints a report on a UART, and resets the machine.  The last
// report line is "example kernel: all checks passed" or the first check that failed.
#include <stddef.h>
#include <stdint.h>

#include "board_report.h"
#include "cores.h"
#include "report.h"
#include "screen_console.h"
#include "wz_kernel.h"

namespace {

// ---- The kernel's own kernel info page and options record (found by the loader), declared
// with the kernel kit.

#ifdef KERNEL_NEEDS_EL2
#define HYP_FEATURE WZ_STRING(KIP_FEATURE_EL2)
#else
#define HYP_FEATURE ""
#endif
// Banner, features, a placeholder the loader fills from -utest_opts=; the list's end follows.
WZ_KERNEL_INFO_PAGE(kip_page, WZ_STRING("Example kernel for the boot loader tests") WZ_STRING("abiver:3")
                    WZ_STRING("mapdb") HYP_FEATURE WZ_STRING("utest_opts=________________"));
WZ_KERNEL_OPTIONS(kopts);
constexpr unsigned descriptor_slots = WZ_KIP_SLOTS;

// ---- Helpers.

template <typename T>
T read_unaligned(const void *p)
{
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

bool str_eq(const char *a, const char *b)
{
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Finds "name" behind a blank (or at the start) in cmdline; returns the text behind it.
const char *find_option(const char *cmdline, const char *name)
{
  for (const char *p = cmdline; p && *p; ++p) {
    if (p != cmdline && p[-1] != ' ')
      continue;
    const char *a = p, *b = name;
    while (*b && *a == *b) ++a, ++b;
    if (!*b) return a;
  }
  return nullptr;
}

uint64_t parse_hex(const char *p)
{
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint64_t v = 0;
  for (;; ++p) {
    unsigned d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return v;
    v = v << 4 | d;
  }
}

uint32_t crc32(const uint8_t *p, uint64_t n)
{
  uint32_t c = 0xFFFFFFFF;
  while (n--) {
    c ^= *p++;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xEDB88320 & (0u - (c & 1)));
  }
  return ~c;
}

// ---- Checks.

const char *first_failure;
unsigned checks_passed, checks_failed;

void check(bool ok, const char *what)
{
  ++(ok ? checks_passed : checks_failed);
  if (!ok && !first_failure)
    first_failure = what;
}

struct Elf_header
{
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version;
  uint64_t entry, phoff, shoff;
  uint32_t flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Elf_phdr
{
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

// Whether the loaded segments of the ELF file [file, file+size) at load offset equal the
// file's bytes, with the rest of each segment zero.
bool segments_loaded(const uint8_t *file, uint64_t size, uint64_t offset)
{
  auto *eh = reinterpret_cast<const Elf_header *>(file);
  if (size < sizeof(Elf_header) || read_unaligned<uint32_t>(file) != 0x464C457F)
    return false;
  for (unsigned i = 0; i < eh->phnum; ++i) {
    auto *ph = reinterpret_cast<const Elf_phdr *>(file + eh->phoff + i * eh->phentsize);
    if (ph->type != 1 || ph->memsz == 0)
      continue;
    const uint8_t *mem = reinterpret_cast<const uint8_t *>(ph->paddr + offset);
    for (uint64_t b = 0; b < ph->filesz; ++b)
      if (mem[b] != file[ph->offset + b]) return false;
    for (uint64_t b = ph->filesz; b < ph->memsz; ++b)
      if (mem[b] != 0) return false;
  }
  return true;
}

void report_descriptors(wz_kernel_info_t *kip)
{
  auto *md = reinterpret_cast<const Mem_desc *>(reinterpret_cast<uint8_t *>(kip) +
                                                (kip->mem_info >> 32));
  unsigned ram = 0, kernel_desc = 0;
  uint64_t self = reinterpret_cast<uint64_t>(kip);
  for (unsigned i = 0; i < descriptor_slots && md[i].low; ++i) {
    uint64_t low = md[i].low, high = md[i].high;
    unsigned type = low & 0xF;
    out("mem: ", hex(low & ~0x3FFull, 16), " - ", hex(high, 16), " type ", hex(type, 1),
        " sub ", hex((low >> 4) & 0xF, 1), " kip ", dec((low >> 8) & 1), "\n");
    if (type == mem_desc_conventional) ++ram;
    if (type == mem_desc_reserved && (low & ~0x3FFull) <= self && self <= high) ++kernel_desc;
    check((high & 0x3FF) == 0x3FF, "descriptor end with bits 0-9 set");
  }
  check(ram > 0, "RAM descriptor present");
  check(kernel_desc == 1, "one kernel descriptor covers the kernel info page");
}

// The memory descriptor covering [first, last] whole: its type (0: none) and sub-type.
struct Descriptor_kind
{
  unsigned type, sub;
};
Descriptor_kind descriptor_covering(wz_kernel_info_t *kip, uint64_t first, uint64_t last)
{
  auto *md = reinterpret_cast<const Mem_desc *>(reinterpret_cast<uint8_t *>(kip) +
                                                (kip->mem_info >> 32));
  // A reserved descriptor over conventional memory says what that part is: it counts first.
  Descriptor_kind found{0, 0};
  for (unsigned i = 0; i < descriptor_slots && md[i].low; ++i)
    if ((md[i].low & ~0x3FFull) <= first && last <= md[i].high) {
      found = Descriptor_kind{unsigned(md[i].low & 0xF), unsigned(md[i].low >> 4) & 0xF};
      if (found.type != mem_desc_conventional)
        return found;
    }
  return found;
}

bool holds(const char *text, uint64_t size, const char *needle)
{
  uint64_t n = __builtin_strlen(needle);
  for (uint64_t i = 0; i + n <= size; ++i)
    if (__builtin_memcmp(text + i, needle, n) == 0)
      return true;
  return false;
}

// The loader's log, handed over as ".log": its banner and its last line before the entry.
void check_log_module(wzutil_wzmod_info *mbi)
{
  auto *e = reinterpret_cast<Module_entry *>(mbi->mods_addr);
  for (unsigned i = 0; i < mbi->mods_count; ++i) {
    if (!str_eq(reinterpret_cast<const char *>(e[i].cmdline), ".log"))
      continue;
    const char *text = reinterpret_cast<const char *>(e[i].mod_start);
    uint64_t size = e[i].mod_end - e[i].mod_start;
    bool ok = holds(text, size, "\nWz Bootstrapper\n") && holds(text, size, "\n  Starting kernel ");
    check(ok, "the log module holds the loader's banner and its Starting kernel line");
    if (ok)
      out("log module: holds the loader's banner and its last line\n");
    return;
  }
  check(false, "a log module");
}

// The screen the loader describes: a buffer of the size it says, in memory the kernel is not
// given as RAM, described by a VBE block the root task owns; a bar is drawn along its
// bottom.  "-noscreen" on the command line: no screen described at all.
void check_screen(wz_kernel_info_t *kip, wzutil_wzmod_info *mbi, const char *cmdline)
{
  wz_framebuffer fb;
  bool screen = wz_screen(&kip_page, &fb);
  if (find_option(cmdline, "-noscreen")) {
    check(!screen && !(mbi->flags & 0x800) && !mbi->vbe_ctrl_info && !mbi->vbe_mode_info,
          "no screen described under -noscreen");
    out("screen: none (-noscreen)\n");
    return;
  }
  if (!screen) {
    check(!find_option(cmdline, "-expect_screen"), "a screen described");
    return;
  }
  out("screen: ", dec(fb.width), "x", dec(fb.height), " pitch ", dec(fb.pitch), " base ",
      hex(fb.base, 8), "\n");
  Descriptor_kind buffer = descriptor_covering(kip, fb.base, fb.base + uint64_t(fb.pitch) * fb.height - 1);
  check(buffer.type != 0 && buffer.type != mem_desc_conventional,
        "the frame buffer lies in memory described as not RAM");
  Descriptor_kind block = descriptor_covering(kip, mbi->vbe_ctrl_info, mbi->vbe_ctrl_info + 0x2FF);
  check(block.sub == 6, "the VBE block lies in a descriptor of sub-type 6");
  // Amber: red and blue differ, so that channel places given the wrong way round show.
  wz_screen_bar(&fb, fb.height - 8, 8, 200, 160, 0);
}

// The UART the options record describes (the board's: the mini UART on the Raspberry Pi 3 and
// 4, the PL011 on the Pi 5, the firmware's under UEFI).  "-uart=pl011@ADDR" on the kernel's
// command line replaces it where the loader's UART is not one QEMU shows (the Raspberry Pi 5
// path on QEMU's virt board, whose PL011 is elsewhere).
Kernel_uart_record uart;

void choose_uart(const char *cmdline)
{
  uart = wz_uart_record(&kopts);
  if (const char *u = find_option(cmdline, "-uart=pl011@")) {
    uart.base_address = parse_hex(u);
    uart.reg_shift = 0;
  }
}

// The reset the platform the loader named gives (the kit's wz_reset: the watchdog of the
// Raspberry Pi 3 and 4 found from their UART's peripheral base, PSCI elsewhere); one message
// when it knows none or the reset did not happen, then the core waits.
[[noreturn]] void reset_machine()
{
  wz_reset(&kip_page, &kopts);
  out("example kernel: no reset for platform ", kip_page.info.platform_name, "\n");
  for (;;) asm volatile("wfe");
}

// The translation, cache, FP/SIMD and exception vector controls of the kernel's exception
// level as the loader left them (nothing before this line changes them), for the tests to compare with the state a
// boot with the MMU kept off hands over; then the interrupt masks and the stack pointer the
// loader called the entry with.
#define ENTRY_SYSREG(name) ({ uint64_t v; asm volatile("mrs %0, " #name : "=r"(v)); v; })
void report_entry_state(uint64_t el, uint64_t loader_sp)
{
  uint64_t sctlr, tcr, mair, ttbr0, fp, vbar;
  if (el == 2) {
    sctlr = ENTRY_SYSREG(sctlr_el2);
    tcr = ENTRY_SYSREG(tcr_el2);
    mair = ENTRY_SYSREG(mair_el2);
    ttbr0 = ENTRY_SYSREG(ttbr0_el2);
    fp = ENTRY_SYSREG(cptr_el2);
    vbar = ENTRY_SYSREG(vbar_el2);
  } else {
    sctlr = ENTRY_SYSREG(sctlr_el1);
    tcr = ENTRY_SYSREG(tcr_el1);
    mair = ENTRY_SYSREG(mair_el1);
    ttbr0 = ENTRY_SYSREG(ttbr0_el1);
    fp = ENTRY_SYSREG(cpacr_el1);
    vbar = ENTRY_SYSREG(vbar_el1);
  }
  out("entry state: sctlr ", hex(sctlr, 8), " tcr ", hex(tcr, 8), " mair ", hex(mair, 16),
      " ttbr0 ", hex(ttbr0, 16), el == 2 ? " cptr " : " cpacr ", hex(fp, 8), " vbar ",
      hex(vbar, 16), " daif ", hex(ENTRY_SYSREG(daif), 3), " sp ", hex(loader_sp, 8), "\n");
}

// The report on the screen the loader handed over too, drawn by the loader's own screen console
// and font: on a cleared screen (the kernel owns it now, and where the loader's wrapping page
// ended is not handed over), over every text row but the last, which is left to the bar
// check_screen draws.  No screen described (none found, or "-noscreen"): nothing drawn.
// "-keep_screen" on the command line leaves the loader's text as it is (only the bar is drawn).
Screen_console *screen;

void start_screen(const char *cmdline)
{
  wz_framebuffer fb;
  if (!wz_screen(&kip_page, &fb) || find_option(cmdline, "-keep_screen"))
    return;
  Framebuffer text;
  text.base = fb.base;
  text.width = fb.width;
  text.height = (fb.height / console_font.height - 1) * console_font.height;
  text.pitch = fb.pitch;
  text.size = text.pitch * text.height;
  text.red = {8, fb.red_position};
  text.green = {8, fb.green_position};
  text.blue = {8, fb.blue_position};
  static Screen_console console;
  if (fb.height < 2 * console_font.height || !console.start(text, console_font))
    return;
  wz_screen_bar(&fb, 0, fb.height, 0, 0, 0);
  screen = &console;
}

} // namespace

void report_putc(char c)
{
  if (c == '\n') wz_uart_putc(&uart, '\r');
  wz_uart_putc(&uart, c);
  if (screen)
    screen->put(&c, 1);
}

extern "C" void kernel_main(uint64_t timer_at_entry, uint64_t loader_sp)
{
  wz_kernel_info_t *kip = &kip_page.info;
  auto *mbi = reinterpret_cast<wzutil_wzmod_info *>(kip->mbi_address);
  const char *cmdline = "";
  if (mbi && mbi->mods_count)
    cmdline = reinterpret_cast<const char *>(reinterpret_cast<Module_entry *>(mbi->mods_addr)->cmdline);
  choose_uart(cmdline);
  start_screen(cmdline);

  uint64_t el;
  asm volatile("mrs %0, CurrentEL" : "=r"(el));
  out("\nexample kernel: entered at EL", dec((el >> 2) & 3), ", timer ", dec(timer_at_entry),
      "\n");
  report_entry_state((el >> 2) & 3, loader_sp);
  // From here on any exception is reported on this UART, and the machine reset (the kit's
  // fault reports).
  wz_faults_install(&kip_page, &kopts, &uart);
  out("kip: ", hex(reinterpret_cast<uint64_t>(kip), 16), " node ", dec(kip->node),
      " platform ", kip->platform_name, "\n");
  // A platform the contract names: the loader's choice is the kernel's only source for how to
  // start cores and reset (the tests compare the name with the machine they booted).
  check(wz_core_start_way(&kip_page, &kopts) != WZ_CORES_UNKNOWN || str_eq(kip->platform_name, "uefi"),
        "platform name");
  uint64_t midr;
  asm volatile("mrs %0, midr_el1" : "=r"(midr));
  check(kip->midr == midr, "MIDR_EL1 in the kernel info page");
  const char *utest = reinterpret_cast<const char *>(kip) + kip->offset_version_strings * 16;
  for (; *utest; utest += __builtin_strlen(utest) + 1)
    if (__builtin_memcmp(utest, "utest_opts=", 11) == 0) out("feature: ", utest, "\n");

  report_descriptors(kip);

  out("tessel entry: ", hex(kip->tessel_ip, 8), "\n");
  out("roottask entry: ", hex(kip->root_ip, 8), "\n");

  check(mbi != nullptr, "module info block address");
  if (mbi) {
    out("mbi: ", hex(reinterpret_cast<uint64_t>(mbi), 16), " flags ", hex(mbi->flags, 1),
        " modules ", dec(mbi->mods_count), "\n");
    auto *e = reinterpret_cast<Module_entry *>(mbi->mods_addr);
    for (unsigned i = 0; i < mbi->mods_count; ++i) {
      const uint8_t *data = reinterpret_cast<const uint8_t *>(e[i].mod_start);
      uint64_t size = e[i].mod_end - e[i].mod_start;
      out("module ", dec(i), " kind ", dec(e[i].flags), " [", hex(e[i].mod_start, 16), ", ",
          hex(e[i].mod_end, 16), ") crc32 ", hex(crc32(data, size), 8), " cmdline \"",
          reinterpret_cast<const char *>(e[i].cmdline), "\"\n");
      uint64_t entry = e[i].flags == 2 ? kip->tessel_ip : e[i].flags == 3 ? kip->root_ip : 0;
      if (e[i].flags == 2 || e[i].flags == 3) {
        uint64_t offset = entry - reinterpret_cast<const Elf_header *>(data)->entry;
        bool ok = segments_loaded(data, size, offset);
        out(e[i].flags == 2 ? "tessel" : "roottask", " segments: ", ok ? "ok" : "DIFFER", "\n");
        check(ok, e[i].flags == 2 ? "root pager segments equal its ELF file"
                                  : "root task segments equal its ELF file");
      }
    }
    check(mbi->mods_count >= 1 && e[0].flags == 1, "kernel is the first module entry");
    check_log_module(mbi);
    check_screen(kip, mbi, cmdline);
  }

  uint32_t flags = read_unaligned<uint32_t>(&kopts.flags);
  const uint8_t *u = kopts.uart;
  out("options: flags ", hex(flags, 8), " kmemsize ", dec(kopts.kmemsize), " tbuf_entries ",
      dec(kopts.tbuf_entries), " out_buf ", dec(kopts.out_buf), " node ", dec(kopts.node), "\n");
  out("uart: base_baud ", dec(read_unaligned<uint32_t>(u + 8)), " baud ",
      dec(read_unaligned<uint32_t>(u + 12)), " irq ", dec(read_unaligned<uint16_t>(u + 16)),
      " shift ", dec(u[18]), " byte13 ", dec(u[19]), " base ",
      hex(read_unaligned<uint64_t>(u + 20), 8), "\n");
  out("kdx_cmd: \"", kopts.kdx_cmd, "\" release ",
      hex(read_unaligned<uint64_t>(&kopts.cpu_release_addr), 1), "\n");
  check((flags & kopt_uart_mask) == kopt_uart_mask, "UART flags 0x700000");
  check(read_unaligned<uint32_t>(&kopts.magic) == kernel_options_magic, "options magic");

  // The other cores, the way the contract gives for the platform the loader names.
  const char *cores = start_other_cores(&kip_page, &kopts, (el >> 2) & 3);
  check(cores == nullptr, cores);

  board_report(&kip_page, &kopts, timer_at_entry, check);
  out("board report: ", dec(checks_passed), " checks passed, ", dec(checks_failed), " failed\n");
  if (first_failure)
    out("example kernel: check failed: ", first_failure, "\n");
  else
    out("example kernel: all checks passed\n");

  if (find_option(cmdline, "-return"))
    return;
  reset_machine();
}
