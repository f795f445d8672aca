// The kernel checks of "bootimage build" and "bootimage verify".  The reading of the program
// headers, the entry check, the searches for the kernel info page and the options record and
// the test that a page lies inside a loaded segment are the loader's own functions (Elf_file in
// boot_image/elf.cc, search_kip_segment and search_kernel_options in
// boot_image/kernel_records.cc); what they read of the loaded kernel is read here from the file's bytes, at
// the addresses the segments give.  The checks around them are stricter than the loader
// where a kernel would boot and then fail on its own (each such check says so).
#include "kernel_check.h"

#include <string.h>

#include <algorithm>

#include "boot_image_format.h"
#include "boot_outlook.h"
#include "bootimage.h"
#include "bytes.h"
#include "elf.h"
#include "kernel_options.h"
#include "kernel_records.h"
#include "loader_stops.h"
#include "kip.h"
#include "relocation_check.h"

namespace bootimage {

const char kernel_contract_doc[] = "docs/kernel-contract.md";

namespace {

using namespace Boot_image;

enum : uint64_t { page_size = 4096 };

// ELF header fields the loader does not read but a user needs to hear about.
enum : unsigned { eh_type = 16, eh_machine = 18 };
enum : unsigned { et_rel = 1, et_exec = 2, et_dyn = 3, et_core = 4 };

// The arm64 image header at the start of the loader stub.
enum : unsigned { arm64_text_offset = 8, arm64_magic_offset = 0x38 };
constexpr char arm64_magic[4] = {'A', 'R', 'M', 0x64};

// The page the Raspberry Pi 3 and 4 platform keeps for the secondary CPUs' spin loop.
constexpr uint64_t spin_page_first = 0, spin_page_last = 0xFFF;

// Section names of the kernel contract document, as Markdown anchors.
const char anchor_image[] = "#elf-files";
const char anchor_kip[] = "#the-kernel-info-page";
const char anchor_strings[] = "#version-and-feature-strings";
const char anchor_descriptors[] = "#memory-descriptors";
const char anchor_options[] = "#the-kernel-options-record";
const char anchor_placement[] = "#where-binaries-may-lie";

std::string role(unsigned kind)
{
  switch (kind) {
  case Kind_kernel: return "kernel";
  case Kind_tessel: return "root pager";
  case Kind_roottask: return "root task";
  default: return "module";
  }
}

std::string machine_name(unsigned m)
{
  switch (m) {
  case 3: return "x86";
  case 40: return "32-bit ARM";
  case 62: return "x86-64";
  case 183: return "AArch64";
  case 243: return "RISC-V";
  default: return "";
  }
}

std::string type_name(unsigned t)
{
  switch (t) {
  case 0: return "no file type";
  case et_rel: return "a relocatable object file";
  case et_exec: return "an executable";
  case et_dyn: return "a position-independent executable or shared object";
  case et_core: return "a core dump";
  default: return "unknown";
  }
}

// How a boot with the fault ends, in the loader's own words.
std::string stops_with(const std::string &message)
{
  return "(the boot stops with \"" + message + "\")";
}

std::string hex_bytes(const uint8_t *p, size_t n)
{
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
    s += b;
  }
  return s;
}

// One binary as the loader would see it: its program headers and, for any address, the bytes
// its loadable segments put there.
class Checked_binary : public Loaded_bytes
{
public:
  explicit Checked_binary(const Binary &b)
    : bin_(b), file_(Module{reinterpret_cast<uint64_t>(b.data), reinterpret_cast<uint64_t>(b.data) + b.size,
                            b.name.c_str(), nullptr})
  {
  }

  Elf_file const &file() const { return file_; }
  const std::vector<Segment> &segments() const { return segments_; }
  bool read(uint64_t address, void *out, unsigned n) const override
  {
    std::vector<uint8_t> bytes;
    if (!read(address, n, bytes))
      return false;
    memcpy(out, bytes.data(), n);
    return true;
  }

  void fault(const std::string &what, const std::string &expected, const std::string &found,
             const char *anchor)
  {
    faults_.push_back(role(bin_.kind) + " '" + bin_.name + "': " + what + ": expected " + expected + ", found " +
                      found + " (see " + kernel_contract_doc + anchor + ")");
  }
  std::vector<std::string> take_faults() { return std::move(faults_); }

  // The ELF header and the program headers; false (with a fault) when the loader would refuse
  // the file before looking at any segment.  Stricter than the loader: an ELF file type other
  // than an executable (the loader does not read it), and no loadable segment (the loader then
  // stops on the entry).
  bool check_elf()
  {
    const uint8_t *h = bin_.data;
    std::string stop;
    if (!file_.ok()) {
      char why[120];
      snprintf(why, sizeof why, elf_refusal_format, file_.error());
      stop = " " + stops_with(why);
    }
    if (bin_.size < 4 || memcmp(h, "\x7f" "ELF", 4) != 0) {
      fault("file format", "an ELF file (its first bytes 7f 45 4c 46)",
            (bin_.size < 4 ? std::to_string(bin_.size) + " bytes" : "bytes " + hex_bytes(h, 4) + " (a raw binary?)") +
              stop,
            anchor_image);
      return false;
    }
    if (bin_.size >= 6 && (h[4] != 2 || h[5] != 1)) {
      fault("ELF class and byte order", "64-bit little-endian (class 2, data 1)",
            "class " + std::to_string(h[4]) + ", data " + std::to_string(h[5]) + stop, anchor_image);
      return false;
    }
    if (bin_.size >= 20 && Boot_image::read_le(h + eh_machine, 2) != 183) {
      unsigned m = unsigned(Boot_image::read_le(h + eh_machine, 2));
      std::string n = machine_name(m);
      fault("ELF machine", "183 (AArch64)", std::to_string(m) + (n.empty() ? "" : " (" + n + ")") + stop,
            anchor_image);
      return false;
    }
    if (bin_.size >= 18) {
      unsigned t = unsigned(Boot_image::read_le(h + eh_type, 2));
      if (t != et_exec && t != et_dyn) {
        fault("ELF file type", "an executable (type 2, or 3 when linked position independent)",
              std::to_string(t) + " (" + type_name(t) + ")" + stop, anchor_image);
        return false;
      }
    }
    if (!file_.ok()) {
      fault("ELF headers",
            "an ELF header and program headers that lie inside the file, segment contents inside the file, "
            "no more file bytes than memory in a loadable segment and no segment that wraps the address space",
            "a file the loader refuses" + stop, anchor_image);
      return false;
    }
    file_.each([this](Segment const &s) { segments_.push_back(s); return 0; });
    bool loadable = std::any_of(segments_.begin(), segments_.end(),
                                [](const Segment &s) { return (s.kind & SEG_ALLOC) && s.mem_size; });
    if (!loadable) {
      fault("program headers", "at least one loadable segment (type 1) with memory", "none", anchor_image);
      return false;
    }
    return true;
  }

  // The ELF entry, as the loader checks it before it reserves anything for the file (at the
  // linked place; a moved file moves by a multiple of its alignment, at least 4).
  void check_entry()
  {
    const char *const why = file_.entry_fault(0);
    if (!why)
      return;
    char stop[300];
    snprintf(stop, sizeof stop, why, (unsigned long)file_.entry(), bin_.name.c_str(), unsigned(instruction_size));
    fault("ELF entry", "a 4-byte aligned address with a whole instruction on the file bytes of a loadable segment",
          hex(file_.entry()) + " " + stops_with(stop), anchor_image);
  }

  bool has_dynamic() const
  {
    return std::any_of(segments_.begin(), segments_.end(),
                       [](const Segment &s) { return (s.kind & SEG_KIND_MASK) == SEG_DYNAMIC; });
  }

  // The bytes [address, address + n) as the loaded segments hold them: the loader copies the
  // segments in program header order, each one's file bytes and then zeros, so a byte holds what
  // the last segment over it put there.  False when no single loadable segment covers the
  // range (the loader reads its records only inside one).
  bool read(uint64_t address, uint64_t n, std::vector<uint8_t> &out) const
  {
    auto covers = [](const Segment &s, uint64_t a, uint64_t len) {
      return (s.kind & SEG_ALLOC) && a >= s.paddr && a - s.paddr <= s.mem_size && len <= s.mem_size - (a - s.paddr);
    };
    if (std::none_of(segments_.begin(), segments_.end(), [&](const Segment &s) { return covers(s, address, n); }))
      return false;
    out.assign(n, 0);
    for (const Segment &s : segments_) {
      if (!(s.kind & SEG_ALLOC) || !s.mem_size)
        continue;
      uint64_t const last = s.paddr + (s.mem_size - 1);
      if (last < address || s.paddr > address + (n - 1))
        continue;
      uint64_t const from = std::max(address, s.paddr), to = std::min(address + (n - 1), last);
      for (uint64_t a = from; a <= to; ++a) {
        uint64_t const into = a - s.paddr;
        out[a - address] = into < s.file_size ? bin_.data[s.file_offset + into] : 0;
      }
    }
    return true;
  }

  bool loaded(uint64_t address, uint64_t n) const { return file_.in_loaded_segment(0, address, n); }

private:
  const Binary &bin_;
  Elf_file const file_;
  std::vector<Segment> segments_;
  std::vector<std::string> faults_;
};

std::string range_text(uint64_t first, uint64_t size)
{
  return "[" + hex(first) + ", " + hex(first + size) + ")";
}

// The kernel info page's fields that the loader reads or writes, as byte ranges of the page.
struct Page_field
{
  const char *name;
  unsigned offset, width;
};
#define KIP_FIELD(f) {#f, unsigned(__builtin_offsetof(wz_kernel_info_t, f)), unsigned(sizeof(wz_kernel_info_t::f))}
const Page_field loader_fields[] = {
  KIP_FIELD(magic), KIP_FIELD(version), KIP_FIELD(offset_version_strings), KIP_FIELD(node),
  KIP_FIELD(tessel_ip), KIP_FIELD(root_ip), KIP_FIELD(mem_info), KIP_FIELD(mbi_address),
  KIP_FIELD(platform_name),
  {"CPU identification", unsigned(__builtin_offsetof(wz_kernel_info_t, midr)),
   unsigned(kip_min_size - __builtin_offsetof(wz_kernel_info_t, midr))},
};
#undef KIP_FIELD

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size)
{
  return a < b + b_size && b < a + a_size;
}

uint64_t le(const std::vector<uint8_t> &b, unsigned off, unsigned width)
{
  return Boot_image::read_le(b.data() + off, width);
}

// The version strings of the page: offset and length of their bytes up to and including the
// terminating empty string.  Faults for strings the loader would read past.
void check_strings(Checked_binary &bin, const std::vector<uint8_t> &page, uint64_t &start, uint64_t &size)
{
  start = 16 * uint64_t(page[__builtin_offsetof(wz_kernel_info_t, offset_version_strings)]);
  size = 0;
  std::string what = "version strings at page offset " + hex(start);
  if (start >= page.size()) {
    bin.fault(what, "strings inside the page's " + std::to_string(page.size()) + " loaded bytes",
              "an offset outside them", anchor_strings);
    return;
  }
  const char *s = reinterpret_cast<const char *>(page.data()) + start;
  uint64_t left = page.size() - start, n = 0;
  unsigned count = 0;
  for (;;) {
    const void *nul = memchr(s + n, 0, left - n);
    if (!nul) {
      bin.fault(what, "a sequence ended by an empty string inside the page",
                "no end before the page's end at offset " + hex(page.size()), anchor_strings);
      return;
    }
    uint64_t len = uint64_t(static_cast<const char *>(nul) - (s + n));
    n += len + 1;
    if (count == 0 && len == 0) {
      bin.fault(what, "a banner (a non-empty first string), then the feature strings and an empty string",
                "an empty first string (the loader takes it as the banner and reads on behind the list)",
                anchor_strings);
      return;
    }
    if (len == 0)
      break;
    ++count;
  }
  size = n;
  for (const Page_field &f : loader_fields)
    if (overlaps(start, size, f.offset, f.width)) {
      bin.fault(what, "strings clear of the fields the loader reads and writes",
                "strings over " + range_text(start, size) + ", which cover the field " + f.name + " at " +
                  range_text(f.offset, f.width),
                anchor_strings);
      return;
    }
}

// Where the loader finds node 0's kernel info page: through the type 0x10 segment, or without
// one by the magic.  0 (with the fault) when it finds none.
uint64_t find_kip_page(Checked_binary &bin)
{
  Kip_search const k = search_kip_segment(bin.file(), 0, 0, bin);
  if (k.verdict != Kip_search::no_segment) {
    std::string where = "the type 0x10 segment " + range_text(k.segment_paddr, k.segment_size);
    switch (k.verdict == Kip_search::found ? -1 : int(k.why)) {
    case -1:
      return k.address;
    case Kip_search::too_small:
      bin.fault("kernel info page", "a type 0x10 segment of at least " + std::to_string(kip_min_size) + " bytes",
                where + " of " + std::to_string(k.segment_size) + " bytes " + stops_with(stop_no_kip),
                anchor_kip);
      return 0;
    case Kip_search::misaligned:
    case Kip_search::not_loaded:
      bin.fault("kernel info page at " + hex(k.address),
                "a page on an 8-byte boundary whose first " + std::to_string(kip_min_size) +
                  " bytes lie inside one loadable segment (the type 0x10 segment must lie inside a type 1 "
                  "segment)",
                std::string(k.why == Kip_search::misaligned ? "an address off the 8-byte boundary"
                                                            : "no loadable segment there") +
                  " " + stops_with(stop_no_kip),
                anchor_kip);
      return 0;
    default:
      bin.fault("kernel info page", "a page with node 0 in " + where,
                "none " + stops_with(stop_no_kip), anchor_kip);
      return 0;
    }
  }
  // Without the segment the loader takes the lowest page boundary of the kernel's segments
  // that holds the magic.
  uint64_t const kip = search_kip_magic(bin.file(), 0, bin);
  if (!kip)
    bin.fault("kernel info page",
              "a program header of type 0x10 over the kernel info page (or a page of the loadable segments "
              "that starts with the magic " + hex(kip_magic) + ")",
              "neither " + stops_with(stop_kip_too_old), anchor_kip);
  return kip;
}

// The page at kip as loaded: up to 4096 bytes, as far as its segment reaches; false (with the
// fault) when the loader's kip_min_size bytes are not all there.
bool read_kip_page(Checked_binary &bin, uint64_t kip, const std::string &what, std::vector<uint8_t> &page)
{
  uint64_t page_bytes = page_size;
  while (page_bytes > kip_min_size && !bin.read(kip, page_bytes, page))
    page_bytes -= 8;
  if (page.size() < kip_min_size) {
    bin.fault(what, "a page whose first " + std::to_string(kip_min_size) + " bytes lie inside one loadable segment",
              "a page that its segment cuts short", anchor_kip);
    return false;
  }
  return true;
}

// The magic and the version the loader checks before it writes the page.
void check_kip_identity(Checked_binary &bin, const std::string &what, const std::vector<uint8_t> &page)
{
  uint64_t magic = le(page, __builtin_offsetof(wz_kernel_info_t, magic), 4);
  if (magic != kip_magic)
    bin.fault(what + ": magic", hex(kip_magic) + " (the bytes 'W', 'z', 0xe6, 'K')", hex(magic), anchor_kip);
  uint64_t version = le(page, __builtin_offsetof(wz_kernel_info_t, version), 8);
  if ((version & kip_version_mask) != kip_version)
    bin.fault(what + ": version",
              "a version whose bits outside 16-23 read " + hex(kip_version) + " (mask " + hex(kip_version_mask) + ")",
              hex(version) + " " + stops_with(stop_other_kernel), anchor_kip);
}

// The memory descriptor area the loader fills: inside the page behind its fixed fields, with a
// slot, inside the loaded segments and clear of the version strings.
void check_descriptor_area(Checked_binary &bin, uint64_t kip, const std::string &what, const std::vector<uint8_t> &page,
                           uint64_t strings, uint64_t strings_size)
{
  uint64_t mem_info = le(page, __builtin_offsetof(wz_kernel_info_t, mem_info), 8);
  uint64_t area = mem_info >> 32, slots = uint32_t(mem_info);
  std::string dwhat = what + ": memory descriptor area (mem_info " + hex(mem_info) + ")";
  if (area < kip_min_size || area + sizeof(Mem_desc) > page_size) {
    bin.fault(dwhat, "an offset (upper 32 bits) from " + hex(kip_min_size) + " to " + hex(page_size - sizeof(Mem_desc)),
              hex(area) + (area < kip_min_size
                             ? " " + stops_with(std::string("Assertion `") + kip_descriptor_area_assertion + "' failed.")
                             : std::string(" (outside the page)")),
              anchor_descriptors);
  } else if (slots == 0) {
    bin.fault(dwhat, "at least one descriptor slot (lower 32 bits)",
              "0 (the kernel would get no memory map)", anchor_descriptors);
  } else {
    uint64_t used = std::min<uint64_t>(slots, (page_size - area) / sizeof(Mem_desc)) * sizeof(Mem_desc);
    if (!bin.loaded(kip + area, used))
      bin.fault(dwhat, "descriptor slots inside the kernel's loadable segment",
                std::to_string(slots) + " slots at " + range_text(kip + area, used) +
                  ", which the loaded segments do not cover (the loader would write outside the kernel)",
                anchor_descriptors);
    else if (strings_size && overlaps(area, used, strings, strings_size))
      bin.fault(dwhat, "descriptor slots clear of the version strings",
                "slots at page offsets " + range_text(area, used) + " over the strings at " +
                  range_text(strings, strings_size),
                anchor_descriptors);
  }
}

// The kernel info page of node 0 and everything in it the loader relies on.  Returns the
// page's address (0 when there is none) for the options search.
uint64_t check_kip(Checked_binary &bin)
{
  uint64_t const kip = find_kip_page(bin);
  if (!kip)
    return 0;
  std::string const what = "kernel info page at " + hex(kip);
  std::vector<uint8_t> page;
  if (!read_kip_page(bin, kip, what, page))
    return 0;
  check_kip_identity(bin, what, page);
  uint64_t strings = 0, strings_size = 0;
  check_strings(bin, page, strings, strings_size);
  check_descriptor_area(bin, kip, what, page, strings, strings_size);
  return kip;
}

void check_options(Checked_binary &bin, uint64_t kip)
{
  const unsigned record = sizeof(Kernel_options);
  // Without a type 0x11 segment the loader looks behind the info page, so without a page there
  // is nothing to search (the info page's fault says why).
  if (!kip && !bin.file().find(SEG_KOPTS, nullptr))
    return;
  Options_search const o = search_kernel_options(bin.file(), 0, 0, kip, bin);
  char message[120];
  snprintf(message, sizeof message, o.message(), (unsigned long)o.version, unsigned(kernel_options_version));
  std::string const stop = " " + stops_with(message);
  std::string what = "kernel options record at " + hex(o.address);
  switch (o.verdict) {
  case Options_search::found:
    break;
  case Options_search::no_node:
    bin.fault("kernel options record",
              "a " + std::to_string(record) + "-byte record with node 0 inside a loadable segment, in the type 0x11 "
              "segment " + range_text(o.segment_paddr, o.segment_size),
              "none" + stop, anchor_options);
    return;
  case Options_search::not_loaded:
    bin.fault("kernel options record",
              std::string("a program header of type 0x11 over the record, or the record on the page behind the "
                          "kernel info page (") + hex(o.address) + ") inside a loadable segment",
              "neither" + stop, anchor_options);
    return;
  case Options_search::bad_magic:
    bin.fault(what + ": magic", hex(kernel_options_magic) + " (the bytes 'C', 'K', 'z', 'W')", hex(o.magic) + stop,
              anchor_options);
    return;
  case Options_search::bad_version:
    bin.fault(what + ": version", std::to_string(kernel_options_version),
              std::to_string(o.version) + stop,
              anchor_options);
    break;
  }
  uint64_t const at = o.address;
  if (kip && overlaps(at, record, kip, kip_min_size))
    bin.fault(what, "a record clear of the kernel info page's first " + std::to_string(kip_min_size) + " bytes",
              "a record over the page at " + hex(kip), anchor_options);
}

// Binaries without a dynamic segment stay where they are linked; one on a range the loader
// has taken stops the boot with "region overlap".
void check_placement(Checked_binary &bin, const std::vector<Loader_range> &taken)
{
  if (bin.has_dynamic())
    return;
  for (const Segment &s : bin.segments()) {
    if (!(s.kind & SEG_ALLOC) || !s.mem_size)
      continue;
    uint64_t last = s.paddr + (s.mem_size - 1);
    for (const Loader_range &t : taken)
      if (s.paddr <= t.last && t.first <= last) {
        bin.fault("loadable segment [" + hex(s.paddr) + ", " + hex(last) + "]",
                  "segments clear of " + t.what + " [" + hex(t.first) + ", " + hex(t.last) +
                    "], or a dynamic segment (position-independent link) so that the loader can move the file",
                  "a segment over it without a dynamic segment " + stops_with(stop_region_overlap),
                  anchor_placement);
        break;
      }
  }
}

// The loader enters each loadable segment as a region of its own, placed with the one offset
// of its file, and stops with "region overlap" at a segment over one entered before: two
// segments of a file that overlap stop the boot wherever the file goes.
// (A region runs from its first to its last byte, both inclusive, as the loader's regions do.)
void check_segments_apart(Checked_binary &bin)
{
  struct Entered { uint64_t first, last; };
  std::vector<Entered> entered;
  for (const Segment &s : bin.segments()) {
    if (!(s.kind & SEG_ALLOC) || !s.mem_size)
      continue;
    Entered const r{s.paddr, s.paddr + (s.mem_size - 1)};
    for (const Entered &e : entered)
      if (r.first <= e.last && e.first <= r.last) {
        bin.fault("loadable segment [" + hex(r.first) + ", " + hex(r.last) + "]",
                  "loadable segments apart, since the loader enters each as a region",
                  "it overlaps the segment [" + hex(e.first) + ", " + hex(e.last) + "] before it " +
                    stops_with(stop_region_overlap),
                  anchor_placement);
        break;
      }
    entered.push_back(r);
  }
}

} // namespace

std::vector<Loader_range> loader_ranges(const std::vector<uint8_t> &f)
{
  std::vector<Loader_range> out;
  if (!in_bounds(f.size(), arm64_magic_offset, 4) || memcmp(&f[arm64_magic_offset], arm64_magic, 4) != 0)
    return out;
  Image_view v;
  std::vector<std::string> faults;
  if (!read_image(f, v, faults) || v.loader_end == 0)
    return out;
  uint64_t base = Boot_image::read_le(&f[arm64_text_offset], 8);
  out.push_back({spin_page_first, spin_page_last, "the secondary CPUs' spin page on the Raspberry Pi 3 and 4"});
  out.push_back({base, base + v.loader_end - 1,
                 "the loader's code and data where the Raspberry Pi firmware places it (raw entry at " + hex(base) + ")"});
  // The module header, its records, their attribute blocks and strings: up to the last NUL.
  uint64_t meta_end = v.header_offset + v.records_offset + uint64_t(v.num_mods) * sizeof(Mod_info);
  meta_end = std::max(meta_end, v.header_offset + v.cmdline_offset + v.loader_cmdline.size() + 1);
  for (const Record_view &r : v.records) {
    meta_end = std::max(meta_end, r.attrs_end);
    for (size_t field : {__builtin_offsetof(Mod_info, name_offset), __builtin_offsetof(Mod_info, cmdline_offset),
                         __builtin_offsetof(Mod_info, md5_compressed_offset), __builtin_offsetof(Mod_info, md5_offset)}) {
      uint64_t at = r.offset + Boot_image::read_le(&f[r.offset + field], 8);
      const void *nul = at < f.size() ? memchr(&f[at], 0, f.size() - at) : nullptr;
      if (nul)
        meta_end = std::max<uint64_t>(meta_end, uint64_t(static_cast<const uint8_t *>(nul) - f.data()) + 1);
    }
  }
  out.push_back({base + v.header_offset, base + meta_end - 1,
                 "the boot image's module header, records and strings (raw entry at " + hex(base) + ")"});
  return out;
}

std::vector<std::string> check_binary(const Binary &b, const std::vector<Loader_range> &taken)
{
  Checked_binary bin(b);
  if (!bin.check_elf())
    return bin.take_faults();
  if (b.kind == Kind_kernel) {
    uint64_t kip = check_kip(bin);
    check_options(bin, kip);
  }
  bin.check_entry();
  check_segments_apart(bin);
  check_placement(bin, taken);
  Relocation_fault const r = b.kind == Kind_kernel ? relocation_fault(b) : Relocation_fault{};
  if (!r.what.empty())
    bin.fault(r.what, r.expected, r.found, anchor_image);
  return bin.take_faults();
}

namespace {

// The loadable segments of a file as [first, last] ranges at its linked addresses, and whether
// the loader may move it (a dynamic segment with memory, as the loader's placement counts it);
// none for a file the loader does not read.
std::vector<std::pair<uint64_t, uint64_t>> linked_segments(const Binary &b, bool *movable)
{
  Elf_file const file(Module{reinterpret_cast<uint64_t>(b.data), reinterpret_cast<uint64_t>(b.data) + b.size,
                             b.name.c_str(), nullptr});
  std::vector<std::pair<uint64_t, uint64_t>> out;
  *movable = false;
  if (!file.ok())
    return out;
  file.each([&](const Segment &s) {
    if (!s.mem_size)
      return 0;
    if ((s.kind & SEG_KIND_MASK) == SEG_DYNAMIC)
      *movable = true;
    else if (s.kind & SEG_ALLOC)
      out.push_back({s.paddr, s.paddr + (s.mem_size - 1)});
    return 0;
  });
  return out;
}

} // namespace

std::vector<std::string> check_image_binaries(const std::vector<uint8_t> &image)
{
  std::vector<std::string> faults;
  Image_view v;
  std::vector<std::string> read_faults;
  if (!read_image(image, v, read_faults))
    return faults;
  std::vector<Loader_range> taken = loader_ranges(image);
  // What the binaries before took at their linked places: all of one the loader cannot move,
  // and one it can move but leaves there when RAM holds that place and nothing it knows of is
  // in the way (wherever it moves one, nothing else is).
  struct Reserved { uint64_t first, last; std::string who; bool movable; };
  std::vector<Reserved> reserved;
  // The binaries the loader loads; the others it warns about and leaves alone.
  Boot_outlook const chosen = boot_outlook(image);
  for (int index : {chosen.kernel, chosen.tessel, chosen.roottask}) {
    if (index < 0)
      continue;
    const Record_view &r = v.records[unsigned(index)];
    unsigned const kind = unsigned(r.flags & kind_mask);
    // A compressed binary is checked as the loader loads it: decoded (one that does not
    // decode is the loader's refusal, reported with the others).
    std::vector<uint8_t> contents;
    std::string why;
    if (!module_contents(image, r, contents, why))
      continue;
    Binary const b{kind, r.name, contents.data(), contents.size()};
    std::vector<std::string> f = check_binary(b, taken);
    faults.insert(faults.end(), f.begin(), f.end());
    // The loader reserves the kernel, then the root pager, then the root task; one it cannot
    // move stays at its linked addresses, and a segment there over one reserved before stops
    // the boot.
    std::string const who = role(kind) + " '" + r.name + "'";
    bool movable = false;
    std::vector<std::pair<uint64_t, uint64_t>> const segments = linked_segments(b, &movable);
    auto over = [&](const std::pair<uint64_t, uint64_t> &s) -> const Reserved * {
      for (const Reserved &e : reserved)
        if (s.first <= e.last && e.first <= s.second)
          return &e;
      return nullptr;
    };
    bool stays = true;
    for (const auto &s : segments) {
      for (const Loader_range &t : taken)
        stays = stays && !(s.first <= t.last && t.first <= s.second);
      const Reserved *e = over(s);
      stays = stays && !e;
      if (e && !movable)
        faults.push_back(who + ": loadable segment [" + hex(s.first) + ", " + hex(s.second) +
                         "]: expected segments clear of those of the binaries reserved before it, or a dynamic "
                         "segment (position-independent link) so that the loader can move the file, found it over " +
                         e->who + "'s segment [" + hex(e->first) + ", " + hex(e->last) + "]" +
                         (e->movable ? " at its linked place, where the loader leaves it wherever RAM holds that place"
                                     : "") +
                         " " + stops_with(stop_region_overlap) + " (see " + kernel_contract_doc + anchor_placement + ")");
    }
    if (!movable || stays)
      for (const auto &s : segments)
        reserved.push_back({s.first, s.second, who, movable});
  }
  return faults;
}

} // namespace bootimage
