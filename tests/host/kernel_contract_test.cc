// The kernel contract document (docs/kernel-contract.md) against the headers the loader and the
// kernels share: every table row that names a field gives that field's offset and width, every
// field of the records has its row, every named value is the header's, and every section the
// image builder's messages point at exists.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_options_fill.h"
#include "kernel_uart.h"
#include "kip.h"
#include "module_info.h"

namespace {

std::string read_text(const std::string &path)
{
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string &contract()
{
  static const std::string text = read_text(SOURCE_DIR "/docs/kernel-contract.md");
  return text;
}

// A table row: its cells, trimmed.
using Row = std::vector<std::string>;
struct Table
{
  std::vector<Row> rows;  // without the header and the separator line
};

// The tables of each "## " section, in order.
std::map<std::string, std::vector<Table>> sections()
{
  std::map<std::string, std::vector<Table>> out;
  std::istringstream in(contract());
  std::string line, section;
  bool in_table = false;
  unsigned row = 0;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      section = line.substr(3);
      in_table = false;
      continue;
    }
    if (line.empty() || line[0] != '|') {
      in_table = false;
      continue;
    }
    if (!in_table) {
      out[section].push_back({});
      in_table = true;
      row = 0;
    }
    if (row++ < 2)
      continue;  // header and separator
    Row cells;
    std::string cell;
    std::istringstream cs(line.substr(1));
    while (std::getline(cs, cell, '|')) {
      size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    out[section].back().rows.push_back(cells);
  }
  return out;
}

// "`name`" -> "name"; "" for other cells.
std::string code_name(const std::string &cell)
{
  if (cell.size() > 2 && cell.front() == '`' && cell.back() == '`')
    return cell.substr(1, cell.size() - 2);
  return "";
}

struct Field
{
  const char *name;
  size_t offset, width;
};
#define FIELD(type, f) {#f, __builtin_offsetof(type, f), sizeof(((type *)nullptr)->f)}

// Checks the rows "| offset | width | `field` | ..." of a section's tables against fields:
// each row names a field of the list with its offset and width, and each field has a row.
void expect_field_rows(const std::string &section, const std::vector<Table> &tables,
                       const std::vector<Field> &fields)
{
  std::map<std::string, Field> wanted;
  for (const Field &f : fields)
    wanted.emplace(f.name, f);
  std::map<std::string, bool> seen;
  for (const Table &t : tables)
    for (const Row &r : t.rows) {
      if (r.size() < 3 || code_name(r[2]).empty())
        continue;
      std::string name = code_name(r[2]);
      auto f = wanted.find(name);
      if (f == wanted.end()) {
        ADD_FAILURE() << section << ": row for '" << name << "', which the header does not have";
        continue;
      }
      EXPECT_EQ(std::stoul(r[0], nullptr, 0), f->second.offset) << section << ": offset of " << name;
      EXPECT_EQ(std::stoul(r[1], nullptr, 0), f->second.width) << section << ": width of " << name;
      seen[name] = true;
    }
  for (const Field &f : fields)
    EXPECT_TRUE(seen[f.name]) << section << ": no row for " << f.name;
}

} // namespace

TEST(KernelContract, FieldTablesMatchTheHeaders)
{
  auto s = sections();
  expect_field_rows("The kernel info page", s["The kernel info page"],
                    {FIELD(wz_kernel_info_t, magic), FIELD(wz_kernel_info_t, version),
                     FIELD(wz_kernel_info_t, offset_version_strings), FIELD(wz_kernel_info_t, node),
                     FIELD(wz_kernel_info_t, tessel_ip), FIELD(wz_kernel_info_t, root_ip),
                     FIELD(wz_kernel_info_t, mem_info), FIELD(wz_kernel_info_t, mbi_address),
                     FIELD(wz_kernel_info_t, platform_name), FIELD(wz_kernel_info_t, midr),
                     FIELD(wz_kernel_info_t, mpidr), FIELD(wz_kernel_info_t, revidr),
                     FIELD(wz_kernel_info_t, id_pfr0), FIELD(wz_kernel_info_t, id_pfr1),
                     FIELD(wz_kernel_info_t, id_dfr0), FIELD(wz_kernel_info_t, id_afr0),
                     FIELD(wz_kernel_info_t, id_mmfr), FIELD(wz_kernel_info_t, id_isar),
                     FIELD(wz_kernel_info_t, id_aa64dfr), FIELD(wz_kernel_info_t, id_aa64isar),
                     FIELD(wz_kernel_info_t, id_aa64mmfr), FIELD(wz_kernel_info_t, id_aa64pfr)});
  expect_field_rows("The kernel options record", s["The kernel options record"],
                    {FIELD(Kernel_options, magic), FIELD(Kernel_options, version), FIELD(Kernel_options, flags),
                     FIELD(Kernel_options, kmemsize), FIELD(Kernel_options, uart),
                     FIELD(Kernel_options, cpu_release_addr), FIELD(Kernel_options, kdx_cmd),
                     FIELD(Kernel_options, tbuf_entries), FIELD(Kernel_options, out_buf),
                     FIELD(Kernel_options, node)});
  expect_field_rows("The UART record", s["The UART record"],
                    {FIELD(Kernel_uart_record, reserved), FIELD(Kernel_uart_record, base_baud),
                     FIELD(Kernel_uart_record, baud), FIELD(Kernel_uart_record, irq),
                     FIELD(Kernel_uart_record, reg_shift), FIELD(Kernel_uart_record, kernel_byte),
                     FIELD(Kernel_uart_record, base_address)});
  // The module info block: the header's table, then the entry's.
  const std::vector<Table> &mbi = s["The module info block"];
  ASSERT_EQ(mbi.size(), 2u);
  expect_field_rows("The module info block, header", {mbi[0]},
                    {FIELD(wzutil_wzmod_info, flags), FIELD(wzutil_wzmod_info, reserved0),
                     FIELD(wzutil_wzmod_info, mods_addr), FIELD(wzutil_wzmod_info, mods_count),
                     FIELD(wzutil_wzmod_info, reserved1), FIELD(wzutil_wzmod_info, vbe_ctrl_info),
                     FIELD(wzutil_wzmod_info, vbe_mode_info)});
  expect_field_rows("The module info block, entries", {mbi[1]},
                    {FIELD(Module_entry, flags), FIELD(Module_entry, mod_start), FIELD(Module_entry, mod_end),
                     FIELD(Module_entry, cmdline)});
}

// Rows "| value | `NAME` | ..." of a section: each names a constant of the list with its value,
// and each constant has a row.
TEST(KernelContract, NamedValuesMatchTheHeaders)
{
  auto s = sections();
  struct Named { const char *name; uint64_t value; };
  auto expect_values = [&](const std::string &section, const std::vector<Named> &names) {
    std::map<std::string, uint64_t> wanted;
    for (const Named &n : names)
      wanted[n.name] = n.value;
    std::map<std::string, bool> seen;
    for (const Table &t : s[section])
      for (const Row &r : t.rows) {
        if (r.size() < 2 || code_name(r[1]).empty() || wanted.find(code_name(r[1])) == wanted.end())
          continue;
        EXPECT_EQ(std::stoull(r[0], nullptr, 0), wanted[code_name(r[1])]) << section << ": " << r[1];
        seen[code_name(r[1])] = true;
      }
    for (const Named &n : names)
      EXPECT_TRUE(seen[n.name]) << section << ": no row for " << n.name;
  };
#define NAMED(n) {#n, n}
  expect_values("Memory descriptors",
                {NAMED(MEM_DESC_CONVENTIONAL), NAMED(MEM_DESC_RESERVED), NAMED(MEM_DESC_DEDICATED),
                 NAMED(MEM_DESC_INFO), NAMED(MEM_DESC_BOOTLOADER), NAMED(MEM_DESC_ARCH)});
  expect_values("The kernel options record",
                {NAMED(KOPT_WAIT), NAMED(KOPT_SERIAL_ESC), NAMED(KOPT_NOSERIAL), NAMED(KOPT_NOSCREEN),
                 NAMED(KOPT_ESC), NAMED(KOPT_NOKDX), NAMED(KOPT_NOHLT), NAMED(KOPT_APIC), NAMED(KOPT_LOADCNT),
                 NAMED(KOPT_WATCHDOG), NAMED(KOPT_IRQ0), NAMED(KOPT_NOSFN), NAMED(KOPT_KDX_NEVER_STOP),
                 NAMED(KOPT_KMEMSIZE), NAMED(KOPT_TBUF_ENTRIES), NAMED(KOPT_OUT_BUF), NAMED(KOPT_UART_MASK),
                 NAMED(KOPT_KDX_CMD)});
#undef NAMED
  // The option that sets each bit, as the loader's own option table has it.
  std::map<uint64_t, std::string> option_of;
  for (const Kernel_option &o : kernel_option_table)
    option_of[o.flag] = o.name;
  unsigned option_rows = 0;
  for (const Table &t : s["The kernel options record"])
    for (const Row &r : t.rows) {
      if (r.size() < 3 || code_name(r[1]).rfind("KOPT_", 0) != 0)
        continue;
      auto o = option_of.find(std::stoull(r[0], nullptr, 0));
      if (o == option_of.end())
        continue;
      EXPECT_EQ(r[2].rfind("\"" + o->second + "\"", 0), 0u) << r[1] << ": " << r[2];
      ++option_rows;
    }
  EXPECT_EQ(option_rows, unsigned(kernel_option_count));

  // The values the kernel image itself must bring, as the text states them.
  for (const char *v : {"`KIP_MAGIC`, 0x4BE67A57", "0x87004444 (`KIP_VERSION`)", "`KOPTS_MAGIC`, 0x577A4B43",
                        "4 (`KOPTS_VERSION`)", "(at least 0x2F8)", "0xFFFF (`KUART_NO_IRQ`)"})
    EXPECT_NE(contract().find(v), std::string::npos) << v;
  EXPECT_EQ(KIP_MAGIC, 0x4BE67A57);
  EXPECT_EQ(KIP_VERSION, 0x87004444);
  EXPECT_EQ(KOPTS_MAGIC, 0x577A4B43);
  EXPECT_EQ(KOPTS_VERSION, 4);
  EXPECT_EQ(KIP_MIN_SIZE, 0x2F8);
  EXPECT_EQ(KUART_NO_IRQ, 0xFFFF);
}

// The image builder's messages end with "(see docs/kernel-contract.md#anchor)": each anchor
// must be a section of the document (GitHub's anchors: lower case, blanks as '-').
TEST(KernelContract, EveryPointerIntoTheDocumentHasItsSection)
{
  std::map<std::string, bool> anchors;
  std::istringstream in(contract());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("## ", 0) == 0) {
      std::string a;
      for (char c : line.substr(3))
        if (std::isalnum((unsigned char)c))
          a += char(std::tolower((unsigned char)c));
        else if (c == ' ' || c == '-')
          a += '-';
      anchors[a] = true;
    }
  // The builder's anchors ("#name"), the document's own links ("(#name)"), and links into it from
  // elsewhere ("kernel-contract.md#name").
  const std::regex in_builder("\"#([a-z0-9-]+)\""), own("\\(#([a-z0-9-]+)\\)"),
    from_outside("kernel-contract\\.md#([a-z0-9-]+)");
  const struct { std::string text; const std::regex *pointer; } sources[] = {
    {read_text(SOURCE_DIR "/tools/bootimage/kernel_check.cc"), &in_builder},
    {contract(), &own},
    {read_text(SOURCE_DIR "/README.md"), &from_outside},
    {read_text(SOURCE_DIR "/docs/boards.md"), &from_outside},
    {read_text(SOURCE_DIR "/docs/images.md"), &from_outside},
    {read_text(SOURCE_DIR "/docs/kernel.md"), &from_outside},
    {read_text(SOURCE_DIR "/docs/stops.md"), &from_outside},
  };
  unsigned n = 0;
  for (const auto &src : sources)
    for (auto m = std::sregex_iterator(src.text.begin(), src.text.end(), *src.pointer); m != std::sregex_iterator();
         ++m, ++n)
      EXPECT_TRUE(anchors[(*m)[1]]) << "no section for #" << (*m)[1];
  EXPECT_GE(n, 12u);
}
