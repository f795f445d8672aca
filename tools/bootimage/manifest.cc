// The manifest: one entry a line, "#" (at the start of a line or after white space) starts a
// comment, paths relative to the manifest's folder.
//
//   cmdline  bootstrap -modaddr 0x01100000
//   creator
//   platform rpi
//   qemu     qemu-system-aarch64 -M raspi3b -serial null -serial mon:stdio -kernel $IMAGE
//   kernel   path/to/kernel.elf -serial_esc
//   tessel   path/to/tessel.elf
//   roottask path/to/roottask.elf some args
//   module   path/to/file more args
//     attr   nodes 0-1
//     attr   reloc 1
//
// A record's name is its file's name, its command line that name followed by the arguments.
// "attr KEY VALUE" attaches to the module above it; the value is the rest of the line and may
// be empty.  "creator" asks that the image name the host, user and full name that built it
// (without it those attributes are empty, so that the image does not depend on who built it).
// "platform" and "qemu" give the image-wide attributes the platform type (wzi:PT, default
// "rpi") and an emulator command line that boots the image (wzi:QEMUcmd, $IMAGE standing for
// the image's file name; default the Raspberry Pi 3's), which the loader does not read.
// "compress lz4" (or "compress none") before the first module sets it for every module, behind
// a module for that module alone.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "boot_image_rules.h"
#include "bootimage.h"
#include "file_names.h"
#include "loader_stops.h"

namespace bootimage {

namespace {

struct Keyword
{
  const char *word;
  unsigned kind;
};
const Keyword module_keywords[] = {
  {"kernel", Boot_image::Kind_kernel},
  {"tessel", Boot_image::Kind_tessel},
  {"roottask", Boot_image::Kind_roottask},
  {"module", Boot_image::Kind_other},
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits off the first blank-separated word of s (s keeps the rest, leading blanks removed).
std::string take_word(std::string &s)
{
  size_t b = 0;
  while (b < s.size() && is_blank(s[b]))
    ++b;
  size_t e = b;
  while (e < s.size() && !is_blank(s[e]))
    ++e;
  std::string w = s.substr(b, e - b);
  while (e < s.size() && is_blank(s[e]))
    ++e;
  s.erase(0, e);
  return w;
}

std::string trim_right(std::string s)
{
  while (!s.empty() && is_blank(s.back()))
    s.pop_back();
  return s;
}

// The words of s joined by single blanks: how a command line is stored.
std::string normalise_args(std::string s)
{
  std::string out;
  for (std::string w = take_word(s); !w.empty(); w = take_word(s))
    out += (out.empty() ? "" : " ") + w;
  return out;
}

bool parse_u32(const char *b, const char *e, uint32_t &v)
{
  uint64_t n = 0;
  for (const char *p = b; p < e; ++p) {
    n = n * 10 + unsigned(*p - '0');
    if (n > UINT32_MAX)
      return false;
  }
  v = uint32_t(n);
  return true;
}

} // namespace

std::string check_nodes_value(const std::string &value)
{
  // The loader's reading: the item it stops on.
  Nodes_verdict const n = nodes_first_malformed(reinterpret_cast<const uint8_t *>(value.data()), value.size());
  if (n.what == Nodes_verdict::malformed)
    return "item '" + value.substr(n.item, n.item_len) + "' is not N or A-B";
  // Stricter than the loader, which wraps a number above 32 bits silently.
  for (size_t b = 0; b <= value.size();) {
    size_t e = value.find(':', b);
    if (e == std::string::npos)
      e = value.size();
    std::string const item = value.substr(b, e - b);
    size_t const dash = std::min(item.find('-'), item.size());
    uint32_t v;
    if (!parse_u32(item.data(), item.data() + dash, v) ||
        !parse_u32(item.data() + std::min(dash + 1, item.size()), item.data() + item.size(), v))
      return "item '" + item + "' has a number above 4294967295";
    b = e + 1;
  }
  return "";
}

Manifest parse_manifest(const std::string &text, const std::string &file)
{
  Manifest m;
  m.file = file;
  std::string base = folder_of(file);
  bool have_compress = false, have_cmdline = false;
  unsigned line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos)
      nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    auto fail = [&](const std::string &why) { return Error(file + ":" + std::to_string(line_no) + ": " + why); };
    if (line.find('\0') != std::string::npos)
      throw fail("NUL byte in the line");
    for (size_t i = 0; i < line.size(); ++i)
      if (line[i] == '#' && (i == 0 || is_blank(line[i - 1]))) {
        line.erase(i);
        break;
      }
    std::string rest = trim_right(line);
    std::string keyword = take_word(rest);
    if (keyword.empty())
      continue;
    if (keyword == "cmdline") {
      if (have_cmdline)
        throw fail("a second 'cmdline' line");
      if (rest.empty())
        throw fail("'cmdline' needs the loader's command line");
      m.loader_cmdline = normalise_args(rest);
      have_cmdline = true;
      continue;
    }
    if (keyword == "creator") {
      if (!rest.empty())
        throw fail("'creator' takes no value (the names are the builder's, see 'bootimage build --help')");
      m.creator = true;
      continue;
    }
    if (keyword == "compress") {
      std::string const how = take_word(rest);
      if ((how != "lz4" && how != "none") || !rest.empty())
        throw fail("'compress' takes lz4 or none");
      bool &to = m.entries.empty() ? m.compress : m.entries.back().compress;
      bool &given = m.entries.empty() ? have_compress : m.entries.back().compress_given;
      if (given)
        throw fail(m.entries.empty() ? "a second 'compress' line for the image"
                                     : "a second 'compress' line for " + m.entries.back().name);
      to = how == "lz4";
      given = true;
      continue;
    }
    if (keyword == "platform" || keyword == "qemu") {
      std::string &value = keyword == "platform" ? m.platform : m.qemu;
      if (!value.empty())
        throw fail("a second '" + keyword + "' line");
      if (rest.empty())
        throw fail("'" + keyword + "' needs " + (keyword == "platform" ? "the platform type" : "a command line"));
      value = normalise_args(rest);
      continue;
    }
    if (keyword == "attr") {
      if (m.entries.empty())
        throw fail("'attr' before any module");
      std::string key = take_word(rest);
      if (key.empty())
        throw fail("'attr' needs a key");
      Manifest_entry &e = m.entries.back();
      for (const Attribute &a : e.attrs)
        if (a.key == key)
          throw fail("attribute '" + key + "' given twice for " + e.name);
      if (key == Boot_image::attr_key_nodes) {
        std::string why = check_nodes_value(rest);
        if (!why.empty())
          throw fail("bad 'nodes' value '" + rest + "': " + why);
      }
      e.attrs.push_back({key, rest});
      continue;
    }
    const Keyword *kw = nullptr;
    for (const Keyword &k : module_keywords)
      if (keyword == k.word)
        kw = &k;
    if (!kw)
      throw fail("unknown keyword '" + keyword + "' (expected cmdline, creator, platform, qemu, kernel, tessel, roottask, module, attr or compress)");
    Manifest_entry e;
    e.kind = kw->kind;
    e.line = line_no;
    e.compress = m.compress;
    e.path = take_word(rest);
    if (e.path.empty())
      throw fail("'" + keyword + "' needs a file name");
    e.resolved_path = e.path[0] == '/' ? e.path : base + e.path;
    e.name = base_name(e.path);
    if (e.name.empty() || e.name == "." || e.name == "..")
      throw fail("'" + e.path + "' does not name a file");
    std::string args = normalise_args(rest);
    e.cmdline = args.empty() ? e.name : e.name + " " + args;
    if (m.entries.size() == Boot_image::max_modules)
      throw fail("more than " + std::to_string(Boot_image::max_modules) +
                 " modules (the loader's module sorter holds " + std::to_string(Boot_image::max_modules) + ")");
    m.entries.push_back(e);
  }
  // The module info block holds 128 entries, and on the Raspberry Pi 5 the loader adds one for
  // the device tree; the same image boots every board, so one entry stays free for it.
  if (m.entries.size() + 1 > Boot_image::max_mbi_entries)
    throw Error(file + ":" + std::to_string(m.entries[Boot_image::max_mbi_entries - 1].line) + ": " +
                std::to_string(m.entries.size()) + " modules give more than " +
                std::to_string(Boot_image::max_mbi_entries) +
                " module info entries (one is kept for the device tree)");
  return m;
}

namespace {

// The modules are taken out onto the SD card's FAT file system (extract, the card's folder):
// names it cannot hold, or holds as one file, are said at build time.
template <typename Where>
void warn_about_fat_names(const Manifest &m, Where const &where, std::vector<std::string> &warnings)
{
  std::vector<std::string> names;
  for (const Manifest_entry &e : m.entries) {
    std::string const fault = file_name_fault(e.name, Name_rules::Fat);
    if (!fault.empty())
      warnings.push_back(where(e) + "warning: the module name '" + e.name + "' " + fault);
    names.push_back(e.name);
  }
  for (auto const &c : case_collisions(names))
    warnings.push_back(where(m.entries[c.second]) + "warning: the module names '" + names[c.first] +
                       "' and '" + names[c.second] + "' differ only in case, one file on FAT");
}

} // namespace

Image_spec load_manifest(const std::string &file, std::vector<std::string> *warnings, const Size_check &check_sizes)
{
  std::vector<uint8_t> raw = read_file(file);
  Manifest m = parse_manifest(std::string(raw.begin(), raw.end()), file);
  Image_spec plan;
  plan.loader_cmdline = m.loader_cmdline;
  plan.creator = m.creator;
  plan.platform = m.platform;
  plan.qemu = m.qemu;
  bool kernel = false;
  std::vector<uint64_t> sizes;
  auto where = [&](const Manifest_entry &e) { return file + ":" + std::to_string(e.line) + ": "; };
  // Every file is sized first: the record's size field is 32 bits, and a plan too large for the
  // image is refused before gigabytes are read.
  for (const Manifest_entry &e : m.entries) {
    Module_spec mod;
    mod.kind = e.kind;
    mod.name = e.name;
    mod.cmdline = e.cmdline;
    mod.attrs = e.attrs;
    mod.compress = e.compress;
    try {
      sizes.push_back(file_size(e.resolved_path, UINT32_MAX));
    } catch (const Error &err) {
      throw Error(where(e) + "cannot read module: " + err.what());
    }
    if (sizes.back() == 0)
      throw Error(where(e) + "'" + e.resolved_path + "' is empty (modules must not have zero size)");
    kernel = kernel || e.kind == Boot_image::Kind_kernel;
    plan.modules.push_back(std::move(mod));
  }
  if (check_sizes)
    check_sizes(plan, sizes);
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const Manifest_entry &e = m.entries[i];
    try {
      plan.modules[i].contents = read_file(e.resolved_path, UINT32_MAX);
    } catch (const Error &err) {
      throw Error(where(e) + "cannot read module: " + err.what());
    }
    if (plan.modules[i].contents.empty())
      throw Error(where(e) + "'" + e.resolved_path + "' is empty (modules must not have zero size)");
  }
  if (!kernel && warnings)
    warnings->push_back(file + ": warning: no kernel module; the loader will stop with \"" + stop_no_kernel + "\"");
  if (warnings)
    warn_about_fat_names(m, where, *warnings);
  return plan;
}

} // namespace bootimage
