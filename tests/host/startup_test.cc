// The start-up sequence as a whole: its own decisions (RAM source, console options, nodes
// without kernel info page, root pager or root task), the order of the platform calls, the
// loader's own range, and how a boot ends.  Every run boots the fixture kernel from an
// in-memory boot image in mapped RAM and ends in the exit path when the kernel entry (a host
// fake) returns.
#include <gtest/gtest.h>
#include <algorithm>
#include <stddef.h>
#include <string.h>
#include <memory>
#include <string>
#include <vector>

#include "boot_image_builder.h"
#include "console.h"
#include "elf_image.h"
#include "fake_cpu.h"
#include "fresh_region_lists.h"
#include "image_info_fake.h"
#include "kernel_options.h"
#include "kernel_uart_fill.h"
#include "kip.h"
#include "mmu_fake.h"
#include "recording_uart.h"
#include "startup.h"
#include "stop_check.h"
#include "sysregs_fake.h"
#include "test_platform.h"

namespace {

// The fake loader: the first page of the boot image (its image info block), high in test RAM.
constexpr uint64_t loader_at = 0x42000000ull;
constexpr uint64_t loader_last = loader_at + Test_image::appended_off - 1;
constexpr uint64_t roottask_link = 0x40600000ull;
constexpr uint64_t roottask_entry = roottask_link + 0x10;
constexpr uint64_t kopts_size = sizeof(Kernel_options);

// A root-task-like file: one loaded segment of code at roottask_link.
std::vector<uint8_t> roottask_elf()
{
  return make_elf({{1, 5, 0x1000, roottask_link, 0x100, 0x100, 0x1000}}, 0x1100, roottask_entry);
}

// Byte offset in an ELF file of the first program header of the given type.
uint64_t segment_offset(std::vector<uint8_t> const &f, uint32_t type)
{
  uint64_t phoff = Boot_image::read_le(f.data() + 32, 8);
  unsigned phnum = unsigned(Boot_image::read_le(f.data() + 56, 2));
  for (unsigned i = 0; i < phnum; ++i) {
    const uint8_t *h = f.data() + phoff + 56 * i;
    if (Boot_image::read_le(h, 4) == type)
      return Boot_image::read_le(h + 8, 8);
  }
  ADD_FAILURE() << "no segment of type " << type;
  return 0;
}

Test_module module(uint64_t kind, std::string const &name, std::vector<uint8_t> contents,
                   std::string const &nodes = "")
{
  Test_module m;
  m.flags = kind;
  m.name = m.cmdline = name;
  m.contents = std::move(contents);
  if (!nodes.empty())
    m.attrs = attr_block({attr_entry("nodes", nodes)});
  return m;
}

// One platform call as the start-up sequence made it, with what had happened by then:
// B the loader's range is reserved, K the kernel's segments are reserved, L the kernel is
// loaded, T the root pager is loaded, I the first kernel info page is filled.
struct Call
{
  std::string what;
  uint64_t arg;
  std::string state;
  bool operator==(Call const &o) const
  {
    return what == o.what && arg == o.arg && state == o.state;
  }
};

std::ostream &operator<<(std::ostream &os, Call const &c)
{
  return os << c.what << "(0x" << std::hex << c.arg << std::dec << ") " << c.state;
}

bool bootstrap_reserved()
{
  for (Region const &r : regions_list)
    if (r.begin() == loader_at && r.end() == loader_last && r.type() == Region::Boot &&
        r.name() && !strcmp(r.name(), ".bootstrap"))
      return true;
  return false;
}

// A module the platform hands over through attach_dt.
struct Blob_module : Internal_module
{
  Blob_module() : Internal_module(".blob") {}
  void fill_entry(Module_entry *e) override
  {
    e->mod_start = 0x1234000;
    e->mod_end = 0x1235000;
  }
};

// A platform whose module store is the real one over the test image and whose RAM is the
// mapped test RAM; it records its calls and ends the exit path by throwing Rebooted.
class Startup_platform : public Platform_arm, public Boot_modules_image_mode
{
public:
  unsigned nodes = 1;
  unsigned current = 0;
  bool block_kernel_place = false;   // reserve a page where the kernel is linked
  Blob_module blob;
  std::vector<Call> calls;

  void init() override {}
  bool probe() override { return true; }
  Boot_modules_image_mode &modules() override { return *this; }
  unsigned num_nodes() override { return nodes; }
  unsigned current_node() override { return current; }
  [[noreturn]] void reboot() override { throw Rebooted{last_exit_code}; }

  void attach_dt(Internal_module_list &list) override
  {
    note("attach_dt");
    list.push_front(&blob);
  }
  void collect_ram() override
  {
    note("collect_ram");
    ram_list.add(Region(test_ram_base, test_ram_base + test_ram_size - 1, ".board", Region::Ram));
  }
  void reserve_platform_regions() override
  {
    note("reserve_platform_regions");
    if (block_kernel_place)
      regions_list.add(Region(kernel_link, kernel_link + 0xFFF, ".blocker", Region::Arch));
  }
  void reserve_cpu_boot() override
  {
    note("reserve_cpu_boot");
    Platform_arm::reserve_cpu_boot();
  }
  void reserve() override
  {
    note("reserve");
    Boot_modules_image_mode::reserve();
  }
  wzutil_wzmod_info *construct_mbi(uint64_t mod_addr, Internal_module_list const &l) override
  {
    note("construct_mbi", mod_addr);
    return Boot_modules_image_mode::construct_mbi(mod_addr, l);
  }
  void setup_kernel_config(wz_kernel_info_t *kip) override
  {
    note("setup_kernel_config", uint64_t(uintptr_t(kip)));
    Platform_arm::setup_kernel_config(kip);
  }
  void late_kip_setup(wz_kernel_info_t *kip, wzutil_wzmod_info *) override
  {
    note("late_kip_setup", uint64_t(uintptr_t(kip)));
  }
  void fill_kernel_options(Kernel_options *o) override
  {
    note("fill_kernel_options", uint64_t(uintptr_t(o)));
    Platform_arm::fill_kernel_options(o);
  }
  [[noreturn]] void start_kernel(uint64_t entry) override
  {
    note("start_kernel", entry);
    Platform_arm::start_kernel(entry);
  }

  // The kernel's load offset: it moves by 2 MiB when its linked place is blocked.
  uint64_t kernel_offset() const { return block_kernel_place ? uint64_t(kernel_min_align) : 0; }

private:
  void note(const char *what, uint64_t arg = 0)
  {
    std::string s;
    if (bootstrap_reserved()) s += 'B';
    for (Region const &r : regions_list)
      if (r.type() == Region::Kern) {
        s += 'K';
        break;
      }
    auto *kip0 = reinterpret_cast<wz_kernel_info_t *>(kernel_kip + kernel_offset());
    if (kip0->magic == kip_magic) s += 'L';
    if (!memcmp(reinterpret_cast<void *>(tessel_text + 0x10), "TESSEL-CODE", 11)) s += 'T';
    if (kip0->mbi_address) s += 'I';
    calls.push_back({what, arg, s});
  }
};

class Startup : public testing::Test
{
protected:
  Mapped_ram ram{test_ram_base, test_ram_size};
  Fresh_region_lists lists;
  Startup_platform plat;
  Platform_arm *saved_platform = current_platform;
  Uart *saved_console = stdout_uart();
  uint32_t saved_uart_flags = kernel_uart_flags;
  uint64_t saved_current_el = fake_sysreg(Sysreg::CurrentEL);
  std::unique_ptr<Test_image> image;

  void SetUp() override
  {
    current_platform = &plat;
    set_stdout_uart(nullptr);
    mod_addr = 0x01100000;
    kernel_uart_flags = 0;
    fake_sysreg(Sysreg::CurrentEL) = 0x8;   // EL2: the fixture kernel asks for it
    fake_cpu.entered.clear();
  }
  void TearDown() override
  {
    current_platform = saved_platform;
    set_stdout_uart(saved_console);
    kernel_uart_flags = saved_uart_flags;
    fake_sysreg(Sysreg::CurrentEL) = saved_current_el;
    mod_addr = 0x01100000;
    mod_header = nullptr;
    fake_image_info = Fake_image_info();
  }

  // For the next case of a table: empty lists and RAM, no calls seen.
  void fresh_case()
  {
    Fresh_region_lists::reset();
    memset(ram.ptr(), 0, ram.size());
    plat.calls.clear();
    fake_cpu.entered.clear();
  }

  // A boot image with these modules, laid out behind the fake loader.
  void make_image(std::vector<Test_module> const &mods)
  {
    image.reset(new Test_image(mods, "bootstrap", ram.ptr(loader_at)));
    image->init();
    fake_image_info.base = image->base();
    fake_image_info.own_end = image->appended();
    fake_image_info.image_end = image->end();
  }
  // The fixture kernel, the root pager and the root task (these two for the given nodes).
  void make_standard_image(std::string const &nodes = "",
                           std::vector<uint8_t> kernel = read_fixture("kernel.elf"))
  {
    make_image({module(1, "rom/kernel", std::move(kernel)),
                module(2, "rom/tessel", read_fixture("tessel.elf"), nodes),
                module(3, "rom/roottask", roottask_elf(), nodes)});
  }

  std::string boot(const char *cmdline, int *code = nullptr)
  {
    return run_to_exit([&] { startup(cmdline); }, code);
  }

  wz_kernel_info_t *kip(unsigned node)
  {
    return reinterpret_cast<wz_kernel_info_t *>(kernel_kip + plat.kernel_offset() +
                                                0x1000 * node);
  }
  Kernel_options *options(unsigned node)
  {
    return reinterpret_cast<Kernel_options *>(kernel_kopts + plat.kernel_offset() +
                                              kopts_size * node);
  }
  uint32_t options_flags(unsigned node)
  {
    return uint32_t(Boot_image::read_le(reinterpret_cast<uint8_t *>(options(node)) + 8, 4));
  }
};


unsigned count_calls(std::vector<Call> const &calls, const char *what)
{
  unsigned n = 0;
  for (Call const &c : calls)
    n += c.what == what;
  return n;
}

unsigned count_lines(std::string const &out, std::string const &line)
{
  unsigned n = 0;
  for (size_t at = out.find(line + "\n"); at != std::string::npos; at = out.find(line + "\n", at + 1))
    n += at == 0 || out[at - 1] == '\n';
  return n;
}

std::string hex8(uint64_t v)
{
  char b[32];
  snprintf(b, sizeof b, "%08lx", (unsigned long)v);
  return b;
}

// ------------------------------------------------------------------------ loader options --

TEST_F(Startup, Ram_comes_from_mem_options_or_else_from_the_platform)
{
  std::vector<Region_entry> const board = {
      {test_ram_base, test_ram_base + test_ram_size - 1, ".board", Region::Ram}};
  // 34 MiB: up to behind the boot image, which must lie in RAM.
  std::vector<Region_entry> const board34 = {
      {test_ram_base, test_ram_base + (34 << 20) - 1, ".board", Region::Ram}};
  std::vector<Region_entry> const option = {
      {test_ram_base, test_ram_base + test_ram_size - 1, ".ram", Region::Ram}};
  struct Case
  {
    const char *cmdline;
    unsigned collect_calls;
    std::vector<Region_entry> const &ram;
    uint64_t mod_addr;
  } const cases[] = {
      {nullptr, 1, board, 0x01100000},
      {"", 1, board, 0x01100000},
      {"bootstrap", 1, board, 0x01100000},
      {"bootstrap -mem=64M@0x40000000", 0, option, 0x01100000},
      {"bootstrap -modaddr 0x40800001", 1, board, 0x40801000},
      {"bootstrap -maxmem=34", 1, board34, 0x01100000},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(null)");
    fresh_case();
    mod_addr = 0x01100000;
    make_standard_image();
    int code = 0;
    boot(c.cmdline, &code);
    EXPECT_EQ(-100, code);
    EXPECT_EQ(c.collect_calls, count_calls(plat.calls, "collect_ram"));
    EXPECT_EQ(c.ram, entries(ram_list));
    EXPECT_EQ(c.mod_addr, mod_addr);
    ASSERT_EQ(1u, count_calls(plat.calls, "construct_mbi"));
    for (Call const &call : plat.calls) {
      if (call.what == "construct_mbi") {
        EXPECT_EQ(c.mod_addr, call.arg);
      }
    }
  }
}

TEST_F(Startup, Noserial_switches_the_console_off_and_tells_the_kernel)
{
  struct Case
  {
    const char *cmdline;
    bool console_kept;
    uint32_t flags;   // of node 0's kernel options page
  } const cases[] = {
      {"bootstrap", true, 0x40 | kuart_flags_always},
      {"bootstrap -noserial", false, 0x40 | kuart_flags_always | kopt_noserial},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    fresh_case();
    kernel_uart_flags = kuart_flags_always;   // as the platform's init left it
    make_standard_image();
    Console_scope console;
    console.uart.keys = {'r'};   // for the key prompt of the exit path
    boot(c.cmdline);
    EXPECT_EQ(c.console_kept, stdout_uart() == &console.uart);
    EXPECT_EQ(c.flags, options_flags(0));
  }
}

TEST_F(Startup, Wait_takes_one_key_before_the_banner_when_there_is_a_console)
{
  std::string const prompt = "\nWz Bootstrapper is waiting for key input to continue...\n";
  std::string const banner = "\nWz Bootstrapper\n  Build: #";
  struct Case
  {
    const char *cmdline;
    bool console;
    std::string start;   // of the output
    unsigned reads;      // key reads, the exit path's prompt included
  } const cases[] = {
      {"bootstrap -wait", false, prompt + "   ...no key input available.\n" + banner, 0},
      {"bootstrap -wait", true, prompt + "    ...going on.\n" + banner, 2},
      {"bootstrap -noserial -wait", true, prompt + "   ...no key input available.\n" + banner, 0},
      {"bootstrap", true, banner, 1},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << c.cmdline << (c.console ? " with" : " without")
                                    << " console");
    fresh_case();
    make_standard_image();
    Console_scope console;
    console.uart.keys = {'k', 'r'};
    if (!c.console)
      set_stdout_uart(nullptr);
    std::string out = boot(c.cmdline);
    EXPECT_EQ(c.start, out.substr(0, c.start.size()));
    EXPECT_EQ(c.reads, console.uart.get_char_blocking.size());
  }
}

// ------------------------------------------------------------------------ order and nodes --

TEST_F(Startup, Platform_calls_come_in_their_order_with_the_loader_range_reserved_meanwhile)
{
  // Two nodes; the root pager and the root task belong to node 0.
  plat.nodes = 2;
  make_standard_image("0");
  int code = 0;
  boot("bootstrap", &code);
  EXPECT_EQ(-100, code);

  uint64_t const kip0 = kernel_kip, kip1 = kernel_kip + 0x1000;
  uint64_t const opts0 = kernel_kopts, opts1 = kernel_kopts + kopts_size;
  std::vector<Call> const want = {
      {"attach_dt", 0, ""},
      {"collect_ram", 0, ""},
      {"reserve_platform_regions", 0, ""},
      {"reserve_cpu_boot", 0, "B"},
      {"reserve", 0, "B"},
      {"construct_mbi", 0x01100000, "BK"},
      {"setup_kernel_config", kip0, "BKL"},
      {"late_kip_setup", kip0, "BKLT"},
      {"fill_kernel_options", opts0, "BKLTI"},
      {"setup_kernel_config", kip1, "BKLTI"},
      {"late_kip_setup", kip1, "BKLTI"},
      {"fill_kernel_options", opts1, "BKLTI"},
      {"start_kernel", kernel_link, "KLTI"},
  };
  EXPECT_EQ(want, plat.calls);

  // The module the platform added in attach_dt is in the module info block, and behind it the
  // log kept for the kernel.
  auto const *mbi = reinterpret_cast<wzutil_wzmod_info const *>(kip(0)->mbi_address);
  ASSERT_NE(nullptr, mbi);
  EXPECT_EQ(kip(0)->mbi_address, kip(1)->mbi_address);
  auto const *e = reinterpret_cast<Module_entry const *>(mbi->mods_addr);
  ASSERT_EQ(5u, mbi->mods_count);
  EXPECT_STREQ(".blob", reinterpret_cast<const char *>(e[3].cmdline));
  EXPECT_EQ(0x1234000u, e[3].mod_start);
  EXPECT_STREQ(".log", reinterpret_cast<const char *>(e[4].cmdline));
}

// The console's transmitter is flushed before the phase ends and the kernel takes over, and
// again before the reset that follows a kernel's return.
TEST_F(Startup, Copy_phase_spans_digests_moves_loads_and_preset_and_ends_before_the_kernel)
{
  std::vector<std::string> const with_phase = {
      "attach_dt", "collect_ram", "reserve_platform_regions", "reserve_cpu_boot", "reserve",
      "mmu_enable", "construct_mbi", "setup_kernel_config", "late_kip_setup",
      "fill_kernel_options", "console_flush", "mmu_disable", "start_kernel", "console_flush"};
  std::vector<std::string> without = with_phase;
  without.erase(without.begin() + 11);
  without.erase(without.begin() + 5);
  struct Case
  {
    const char *cmdline;
    std::vector<std::string> const &calls;
  } const cases[] = {
      {"bootstrap -presetmem=0x1AA", with_phase},
      {"bootstrap -nommu", without},
  };
  Fake_mmu const saved = fake_mmu;
  for (Case const &c : cases) {
    SCOPED_TRACE(c.cmdline);
    fresh_case();
    fake_mmu = Fake_mmu();
    fake_mmu.observer = [this](const char *what) { plat.calls.push_back({what, 0, ""}); };
    make_standard_image();
    Console_scope console;
    console.uart.keys = {'r'};   // for the key prompt of the exit path
    console.uart.on_flush = [this] { plat.calls.push_back({"console_flush", 0, ""}); };
    int code = 0;
    boot(c.cmdline, &code);
    console.uart.on_flush = nullptr;
    EXPECT_EQ(-100, code);
    std::vector<std::string> calls;
    for (Call const &call : plat.calls)
      calls.push_back(call.what);
    EXPECT_EQ(c.calls, calls);
  }
  // The registers went back as they were.
  fake_mmu = Fake_mmu();
  fresh_case();
  make_standard_image();
  boot("bootstrap");
  ASSERT_EQ(1u, fake_mmu.enabled.size());
  ASSERT_EQ(1u, fake_mmu.disabled.size());
  EXPECT_EQ(0u, fake_mmu.disabled[0].sctlr);
  EXPECT_EQ(0u, fake_mmu.regs.sctlr);

  // The digests of -verify are taken inside the phase: a damaged module stops the boot there.
  fake_mmu = Fake_mmu();
  fresh_case();
  make_standard_image();   // each record with the digest of empty input
  boot("bootstrap -verify");
  EXPECT_EQ(1u, fake_mmu.enabled.size());
  fake_mmu = saved;
}

TEST_F(Startup, Node_without_kernel_info_page_is_skipped_silently)
{
  plat.nodes = 2;
  kernel_uart_flags = kuart_flags_always;
  // The kernel's second page names node 9 instead of node 1: node 1 has none.
  std::vector<uint8_t> kernel = read_fixture("kernel.elf");
  uint64_t const kip_file = segment_offset(kernel, 0x10);
  kernel.at(kip_file + 0x1000 + 0x19) = 9;
  std::vector<uint8_t> const page1(kernel.begin() + kip_file + 0x1000,
                                   kernel.begin() + kip_file + 0x2000);
  uint64_t const kopts_file = segment_offset(kernel, 0x11);
  std::vector<uint8_t> const opts1(kernel.begin() + kopts_file + kopts_size,
                                   kernel.begin() + kopts_file + 2 * kopts_size);
  make_standard_image("0", kernel);

  int code = 0;
  std::string out = boot("bootstrap", &code);
  EXPECT_EQ(-100, code);

  // Node 1 was not prepared: no platform call, its page and options record as loaded.
  EXPECT_EQ(1u, count_calls(plat.calls, "setup_kernel_config"));
  EXPECT_EQ(1u, count_calls(plat.calls, "late_kip_setup"));
  EXPECT_EQ(1u, count_calls(plat.calls, "fill_kernel_options"));
  EXPECT_EQ(0, memcmp(page1.data(), kip(1), page1.size()));
  EXPECT_EQ(0, memcmp(opts1.data(), options(1), opts1.size()));
  EXPECT_NE(0u, kip(0)->mbi_address);
  EXPECT_EQ(0x40u | 0x300000u, options_flags(0));  // the UART record filled (bits 20, 21)
  EXPECT_EQ(std::string::npos, out.find("node 1")) << out;
}

TEST_F(Startup, Node_without_root_pager_or_root_task_gets_warnings_and_zero_entries)
{
  plat.nodes = 2;
  // Node 1's page as the kernel brings it holds stale entries; they must become 0.
  std::vector<uint8_t> kernel = read_fixture("kernel.elf");
  uint64_t const page1 = segment_offset(kernel, 0x10) + 0x1000;
  poke<uint64_t>(kernel, page1 + offsetof(wz_kernel_info_t, tessel_ip), 0x5151515151515151);
  poke<uint64_t>(kernel, page1 + offsetof(wz_kernel_info_t, root_ip), 0x5252525252525252);
  make_standard_image("0", kernel);

  int code = 0;
  std::string out = boot("bootstrap", &code);
  EXPECT_EQ(-100, code);
  EXPECT_NE(std::string::npos,
            out.find("  found node 1 kernel info page (via ELF) at 0x40002000\n"
                     "  WARNING: No tessel module for node 1 -- setup might not boot!\n"
                     "  WARNING: No roottask module for node 1 -- setup might not boot!\n"))
      << out;
  EXPECT_EQ(std::string::npos, out.find("for node 0")) << out;
  EXPECT_EQ(tessel_text, kip(0)->tessel_ip);
  EXPECT_EQ(roottask_entry, kip(0)->root_ip);
  EXPECT_EQ(0u, kip(1)->tessel_ip);
  EXPECT_EQ(0u, kip(1)->root_ip);
  EXPECT_NE(0u, kip(1)->mbi_address);   // the node was prepared all the same
}

TEST_F(Startup, Later_node_gets_the_version_strings_of_the_first)
{
  plat.nodes = 2;
  std::vector<uint8_t> kernel = read_fixture("kernel.elf");
  uint64_t const strings1 = segment_offset(kernel, 0x10) + 0x1000 + 0x400;
  kernel.at(strings1) = 'X';   // node 1's page brings a banner of its own
  make_standard_image("0", kernel);
  boot("bootstrap");
  const char *first = reinterpret_cast<const char *>(kip(0)) + 0x400;
  const char *later = reinterpret_cast<const char *>(kip(1)) + 0x400;
  EXPECT_STREQ("Dromel test kernel", first);
  EXPECT_STREQ(first, later);
}

// ------------------------------------------------------------------------------ the end --

TEST_F(Startup, Returning_kernel_ends_in_the_exit_path_with_minus_100)
{
  // Where the kernel is linked, or 2 MiB higher when that page is taken.
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "kernel moved" : "kernel in place");
    fresh_case();
    plat.block_kernel_place = blocked;
    kernel_uart_flags = kuart_flags_always;
    make_standard_image();
    uint64_t const entry = kernel_link + plat.kernel_offset();

    int code = 0;
    std::string out = before_exit(boot("bootstrap", &code));
    EXPECT_EQ(-100, code);
    EXPECT_EQ(std::vector<uint64_t>{entry}, fake_cpu.entered);
    std::string const last = "\n  Starting kernel rom/kernel at " + hex8(entry);
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(last, out.substr(out.size() - last.size()));
    // The kernel info page and the options record of the loaded kernel were filled.
    EXPECT_EQ(kip(0)->tessel_ip, tessel_text);
    EXPECT_NE(0u, kip(0)->mbi_address);
    EXPECT_EQ(0x40u | 0x300000u, options_flags(0));  // the UART record filled (bits 20, 21)
  }
}

TEST_F(Startup, Loader_range_is_kept_from_the_preset_and_released_in_the_last_dump)
{
  make_standard_image();
  std::vector<uint8_t> const loader(ram.ptr(loader_at), ram.ptr(loader_last) + 1);
  std::string out = boot("bootstrap -presetmem=0x1AA");

  EXPECT_EQ(0, memcmp(loader.data(), ram.ptr(loader_at), loader.size()));
  EXPECT_EQ(0xAA, ram.ptr(test_ram_base + test_ram_size - 1)[0]);
  // The preset runs after the last node and before the loader's range is released.
  size_t const preset = out.find("Presetting memory");
  size_t const dump = out.rfind("Regions of list 'regions'\n");
  size_t const start = out.find("  Starting kernel ");
  ASSERT_NE(std::string::npos, preset);
  ASSERT_NE(std::string::npos, dump);
  EXPECT_LT(out.find("  Roottask config  node: 0"), preset);
  EXPECT_LT(preset, dump);
  EXPECT_LT(dump, start);
  std::string const last_dump = out.substr(dump, start - dump);
  EXPECT_EQ(std::string::npos, last_dump.find("bootstrap")) << last_dump;
  EXPECT_NE(std::string::npos, last_dump.find("rom/kernel")) << last_dump;
  for (Region const &r : regions_list)
    EXPECT_FALSE(r.overlaps(Region(loader_at, loader_last))) << r.name();
}

// The module info block hands the ELF files of the kernel, root pager and root task to the root
// task too: the preset must leave them as they are, although their storage was released.
TEST_F(Startup, Preset_leaves_every_module_the_module_info_block_lists)
{
  make_standard_image();
  boot("bootstrap -presetmem=0x1AA");
  auto const *mbi = reinterpret_cast<wzutil_wzmod_info const *>(kip(0)->mbi_address);
  auto const *e = reinterpret_cast<Module_entry const *>(mbi->mods_addr);
  std::vector<std::vector<uint8_t>> const files = {read_fixture("kernel.elf"),
                                                   read_fixture("tessel.elf"), roottask_elf()};
  ASSERT_EQ(5u, mbi->mods_count);   // the three, the platform's blob and the log
  for (unsigned i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(files[i].size(), e[i].mod_end - e[i].mod_start);
    EXPECT_EQ(0, memcmp(files[i].data(), reinterpret_cast<const void *>(e[i].mod_start),
                        files[i].size()));
  }
  EXPECT_EQ(0xAA, ram.ptr(test_ram_base + test_ram_size - 1)[0]);
  for (Region const &r : regions_list)
    EXPECT_STRNE(".preset-kept", r.name());
}

// Under a firmware that still runs, every range the loader writes is claimed from it first:
// when a claim comes, none of the range's bytes has been written yet, and the claims cover
// every segment, the modules and the module info block, and the preset's ranges.
class Recording_claimer : public Memory_claimer
{
public:
  Mapped_ram const *ram;
  uint64_t image_first, image_end;   // the loader's image, which lies in the RAM from the start
  std::vector<std::pair<uint64_t, uint64_t>> pages;   // claimed so far, whole pages
  std::vector<std::string> written_before;

  // Whether a claim so far covered the page of address a.
  bool held(uint64_t a) const
  {
    for (auto const &p : pages)
      if (p.first <= a && a <= p.second)
        return true;
    return false;
  }
  bool claim(uint64_t first, uint64_t last, const char *what, bool) override
  {
    // Page by page: a page an earlier claim holds may have been written since.
    for (uint64_t page = first & ~0xFFFull; page <= last; page += 0x1000) {
      if (held(page) || (page >= image_first && page < image_end))
        continue;
      uint64_t from = page < first ? first : page, to = (page | 0xFFF) < last ? page | 0xFFF : last;
      const uint8_t *p = ram->ptr(from);
      const uint8_t *bad = std::find_if(p, p + (to - from + 1), [](uint8_t b) { return b != fill; });
      if (bad != p + (to - from + 1)) {
        written_before.push_back(std::string(what) + " at " + hex8(from + (bad - p)));
        break;
      }
    }
    pages.push_back({first & ~0xFFFull, last | 0xFFF});
    return true;
  }
  static constexpr uint8_t fill = 0x5c;
};

TEST_F(Startup, Every_range_the_loader_writes_is_claimed_before_it_is_written)
{
  make_standard_image();
  Recording_claimer claimer;
  claimer.ram = &ram;
  claimer.image_first = image->base();
  claimer.image_end = image->end();
  for (uint64_t a = test_ram_base; a < test_ram_base + test_ram_size; a += 0x1000)
    if (a + 0x1000 <= claimer.image_first || a >= claimer.image_end)
      memset(ram.ptr(a), Recording_claimer::fill, 0x1000);
  boot_memory.claimer = &claimer;
  std::string out = boot("bootstrap -presetmem=0x1AA");
  boot_memory.claimer = nullptr;

  EXPECT_EQ(claimer.written_before, std::vector<std::string>{});
  std::string written;
  for (Region const &r : regions_list)
    if (r.type() == Region::Kern || r.type() == Region::Tessel || r.type() == Region::Root) {
      written += std::string(r.name()) + " ";
      for (uint64_t a = r.begin(); a <= r.end(); a += 0x1000)
        if (!claimer.held(a)) {
          ADD_FAILURE() << r.name() << " at " << hex8(a) << " not claimed";
          break;
        }
    }
  // (The ELF files' own storage is released once they are loaded.)
  EXPECT_EQ(written, "rom/kernel .mbi_rt .log rom/tessel rom/roottask ");
  // The preset's last range, up to the end of RAM.
  EXPECT_TRUE(claimer.held(test_ram_base + test_ram_size - 1));
}

// "-verify" checks the modules against their digests before any of them is read as a binary.
TEST_F(Startup, Verify_checks_the_modules_before_the_binaries_are_scanned)
{
  make_standard_image();   // each record with the digest of empty input
  std::string out = before_exit(boot("bootstrap -verify"));
  std::string const verifying = "  Verifying 3 modules\nModule 0 'rom/kernel' is damaged: ";
  EXPECT_NE(std::string::npos, out.find(verifying)) << out;
  EXPECT_EQ(std::string::npos, out.find("Scanning")) << out;

  fresh_case();
  make_standard_image();
  image->put_real_digests();
  int code = 0;
  out = boot("bootstrap -verify", &code);
  EXPECT_EQ(-100, code);
  EXPECT_LT(out.find("  Verifying 3 modules\n"), out.find("  Scanning rom/kernel\n")) << out;
}

// Only the first kernel record, and per node the first root pager and root task that name it,
// are loaded; the others are listed in the module info block all the same, so each is named.
TEST_F(Startup, Binaries_that_are_not_loaded_are_named)
{
  struct Case
  {
    unsigned nodes;
    const char *roottask_nodes;   // of the second root task
    std::string roottask_line;
  } const cases[] = {
    {1, "5:x", "  WARNING: Module 5 'rom/roottask-5' (roottask) is not loaded: its 'nodes' do "
               "not name node 0\n"},
    {2, "5:x", "  WARNING: Module 5 'rom/roottask-5' (roottask) is not loaded: its 'nodes' "
               "name none of the nodes 0-1\n"},
    {1, "", "  WARNING: Module 5 'rom/roottask-5' is a second roottask for node 0 and is not "
            "loaded: node 0's is module 4 'rom/roottask'\n"},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.nodes);
    fresh_case();
    plat.nodes = c.nodes;
    // The root pagers are node 0's; a second one for node 0 would lie on the same place.
    make_image({module(1, "rom/kernel", read_fixture("kernel.elf")),
                module(2, "rom/tessel", read_fixture("tessel.elf"), "0"),
                module(1, "rom/kernel2", read_fixture("kernel.elf")),
                module(2, "rom/tessel-2", read_fixture("tessel.elf"), "0"),
                module(3, "rom/roottask", roottask_elf(), "0"),
                module(3, "rom/roottask-5", roottask_elf(), c.roottask_nodes)});
    std::string const out = boot("bootstrap");
    EXPECT_NE(std::string::npos, out.find(
        "  WARNING: Module 2 'rom/kernel2' is a second kernel and is not loaded: the kernel is "
        "module 0 'rom/kernel'\n"
        "  WARNING: Module 3 'rom/tessel-2' is a second tessel for node 0 and is not loaded: "
        "node 0's is module 1 'rom/tessel'\n" + c.roottask_line +
        "  Moving up to 6 modules")) << out;
    // A malformed item is reported by the lookup that reaches it (node 1's, where node 0's
    // root task does not match), not again by the warning.
    EXPECT_EQ(c.nodes == 2 ? 1u : 0u, count_lines(out, "Invalid 'nodes' range: x"));
  }
}

TEST_F(Startup, Stops_without_kernel_module_on_another_node_or_with_too_many_nodes)
{
  struct Case
  {
    const char *what;
    bool kernel;
    unsigned current_node;
    std::string line;   // the last line before the exit path's prompt ...
    std::string tail;   // ... and how it ends (compilers spell the function differently)
    unsigned nodes = 1;
  } const cases[] = {
      {"no kernel", false, 0, "No kernel module available", ""},
      {"boot processor on node 1", true, 1, "startup:825: void startup(const char",
       "): Assertion `plat->current_node() == first_node' failed.\nAssertion"},
      {"more nodes than one boot prepares", true, 0, "Too many nodes: 17 (at most 16)", "", 17},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.what);
    fresh_case();
    plat.current = c.current_node;
    plat.nodes = c.nodes;
    if (c.kernel)
      make_standard_image();
    else
      make_image({module(2, "rom/tessel", read_fixture("tessel.elf")),
                  module(3, "rom/roottask", roottask_elf())});
    int code = 0;
    std::string out = before_exit(boot("bootstrap", &code));
    EXPECT_EQ(1, code);
    size_t const at = out.rfind("\n" + c.line);
    ASSERT_NE(std::string::npos, at) << out;
    std::string const last = out.substr(at + 1);
    EXPECT_EQ(c.line, last.substr(0, c.line.size()));
    EXPECT_EQ(c.tail, last.substr(last.size() - c.tail.size()));
    EXPECT_LE(last.size(), c.line.size() + c.tail.size() + 2) << last;   // "*" or " *" between
    EXPECT_EQ(0u, count_calls(plat.calls, "setup_kernel_config"));
    EXPECT_TRUE(fake_cpu.entered.empty());
  }
}

// The module info block the kernel receives holds at most 128 entries, the platform's own
// blob and the log included: 128 boot, 129 stop before anything is loaded.
TEST_F(Startup, Module_info_block_holds_at_most_128_entries)
{
  for (unsigned others : {123u, 124u}) {
    SCOPED_TRACE(others);
    fresh_case();
    std::vector<Test_module> mods = {module(1, "rom/kernel", read_fixture("kernel.elf")),
                                     module(2, "rom/tessel", read_fixture("tessel.elf")),
                                     module(3, "rom/roottask", roottask_elf())};
    for (unsigned i = 0; i < others; ++i)
      mods.push_back(module(0, "rom/data" + std::to_string(i), {uint8_t(i), 0x5a}));
    make_image(mods);
    int code = 0;
    std::string out = before_exit(boot("bootstrap", &code));
    if (others == 123) {
      EXPECT_EQ(-100, code) << out;   // the fake kernel entry returns
      EXPECT_EQ(1u, fake_cpu.entered.size());
    } else {
      EXPECT_EQ(1, code);
      EXPECT_NE(out.find("startup:824: "), std::string::npos) << out;
      EXPECT_NE(out.find("Assertion `mbi->mods_count <= 128' failed."), std::string::npos) << out;
      EXPECT_TRUE(fake_cpu.entered.empty());
    }
  }
}

// Without a platform the sequence prints its message and stops.
TEST_F(Startup, No_platform_prints_its_message_and_nothing_else)
{
  std::string const want = "No platform found, hangup.";
  Stop_seen seen = run_until_stopped([] {
    current_platform = nullptr;
    startup("bootstrap -wait");
  }, want);
  EXPECT_EQ(want, seen.out);
  EXPECT_TRUE(seen.stopped()) << "status " << seen.status;
}

} // namespace
