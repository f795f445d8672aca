// Writing the boot image behind the loader stub.  Layout of the appended area, which starts on
// the first 4 KiB boundary at or after the end of the stub:
//
//   image-wide attribute block, zero-padded to 8 bytes
//   module header (8-byte aligned, which the loader requires)
//   module records, 96 bytes each
//   the modules' own attribute blocks, in record order (inside the range the loader keeps
//     reserved as ".modinfo", so they stay intact while modules are moved)
//   string area: the loader's command line, then per record its name, command line and the
//     two digests
//   zero padding to 4 KiB, then each module's contents on a 4 KiB boundary, zero-padded
//
// The result is fully determined by the stub and the plan: no time stamps or paths slip in
// other than through the attributes the caller passes.
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "bootimage.h"
#include "bytes.h"
#include "loader_part.h"

namespace bootimage {

using namespace Boot_image;

std::vector<Attribute> standard_attributes(const Identity &id)
{
  std::string qemu = id.qemu.empty() ? "qemu-system-aarch64 -M raspi3b -m 1G -nographic -serial null -serial "
                                       "mon:stdio -kernel $IMAGE" : id.qemu;
  for (size_t at; (at = qemu.find("$IMAGE")) != std::string::npos;)
    qemu.replace(at, 6, id.image_name);
  return {
    {"wzi:PT", id.platform},
    {"wzi:QEMUcmd", qemu},
    {"wzi:creation-date", id.date},
    {"wzi:creation-host", id.host},
    {"wzi:creation-name", id.name},
    {"wzi:creation-user", id.user},
    {"wzi:info-url", id.info_url},
    {"wzi:loadaddr", ""},
    {"wzi:modification-date", id.date},
    {"wzi:modification-host", id.host},
    {"wzi:modification-name", id.name},
    {"wzi:modification-user", id.user},
    {"wzi:rambase", "0x0"},
    {"wzi:uefi", "y"},
  };
}

Identity identity_from_environment(const std::string &image_name, const std::string &folder, bool creator)
{
  Identity id;
  id.image_name = image_name;
  char buf[128];
  struct tm tm;
  time_t const t = build_time(folder);
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC +0000", &tm);
  id.date = buf;
  if (const char *v = getenv("BOOTIMAGE_INFO_URL"))
    id.info_url = v;
  // Who built the image is the machine's, not the inputs': only on the manifest's request.
  id.host = id.user = id.name = "";
  if (!creator)
    return id;
  char host[HOST_NAME_MAX + 1] = "";
  if (gethostname(host, sizeof host) == 0 && host[0])
    id.host = host;
  struct passwd *pw = getpwuid(getuid());
  if (pw && pw->pw_name && pw->pw_name[0])
    id.user = pw->pw_name;
  id.name = id.user;
  if (pw && pw->pw_gecos && pw->pw_gecos[0]) {
    std::string gecos = pw->pw_gecos;
    gecos = gecos.substr(0, gecos.find(','));
    if (!gecos.empty())
      id.name = gecos;
  }
  if (const char *v = getenv("BOOTIMAGE_HOST"))
    id.host = v;
  if (const char *v = getenv("BOOTIMAGE_USER"))
    id.user = v;
  if (const char *v = getenv("BOOTIMAGE_NAME"))
    id.name = v;
  return id;
}

namespace {

// The smallest code whose length field holds len: 255 gives 0, 256 gives 1, 65536 gives 2. The
// result fits two bits, which the header byte in encode_attributes relies on.
unsigned width_code(uint64_t len)
{
  return len <= 0xff ? 0 : len <= 0xffff ? 1 : len <= 0xffffffffull ? 2 : 3;
}

// Low byte first: width 2 and v 0x1234 append 34 12. Higher bytes of v are dropped without an
// error, so width has to come from width_code for the same value.
void append_le(std::vector<uint8_t> &b, unsigned width, uint64_t v)
{
  for (unsigned i = 0; i < width; ++i, v >>= 8)
    b.push_back(uint8_t(v));
}

// Names and command lines are stored NUL-terminated, so a NUL inside one would end it early when
// get_string reads it back.
void check_text(const std::string &s, const std::string &what)
{
  if (s.find('\0') != std::string::npos)
    throw Error(what + " contains a NUL byte");
}

} // namespace

// Each entry is a header byte, the key's length, the value's length, then both texts without
// terminators. Entries keep the order given; sorting is up to the caller.
std::vector<uint8_t> encode_attributes(const std::vector<Attribute> &attrs)
{
  std::vector<uint8_t> b(attr_magic, attr_magic + 4);
  for (const Attribute &a : attrs) {
    unsigned kc = width_code(a.key.size()), vc = width_code(a.value.size());
    // The key's width code goes in bits 0-1 and the value's in bits 2-3, leaving alone bits 4-6,
    // which get_attributes rejects. A 3-byte key with a 300-byte value has codes 0 and 1, so 4 is
    // added to attr_entry_bit.
    b.push_back(uint8_t(attr_entry_bit | kc | vc << 2));
    append_le(b, attr_width(kc), a.key.size());
    append_le(b, attr_width(vc), a.value.size());
    b.insert(b.end(), a.key.begin(), a.key.end());
    b.insert(b.end(), a.value.begin(), a.value.end());
  }
  // A byte without attr_entry_bit ends the block, so an empty list still encodes to five bytes:
  // the magic and this zero.
  b.push_back(0);
  return b;
}

// Returns a file offset, not an address. Only the last section is searched, and exactly one match
// is accepted, because build_image patches the block at this offset and could not tell a second
// copy from the real one.
uint64_t find_info_block(const std::vector<uint8_t> &stub, const Pe_image &pe, const std::string &what)
{
  const Pe_section &data = pe.sections.back();
  std::vector<uint64_t> found;
  const uint8_t *m = reinterpret_cast<const uint8_t *>(info_magic);
  auto b = stub.begin() + data.raw_pointer, e = stub.begin() + data.raw_pointer + data.raw_size;
  for (auto it = std::search(b, e, m, m + sizeof info_magic); it != e;
       it = std::search(it + 1, e, m, m + sizeof info_magic))
    found.push_back(uint64_t(it - stub.begin()));
  if (found.empty())
    throw Error(what + ": no image info block (magic \"" + std::string(info_magic) + "\") in section " + data.name);
  if (found.size() > 1)
    throw Error(what + ": image info magic found " + std::to_string(found.size()) + " times in section " +
                data.name + " (at " + hex(found[0]) + " and " + hex(found[1]) + ")");
  // The search only proves that the magic lies in the section; the rest of the block could still
  // reach past the file.
  if (!in_bounds(stub.size(), found[0], info_size))
    throw Error(what + ": image info block at " + hex(found[0]) + " runs past the end of the file");
  return found[0];
}

namespace {

// The image's attributes with room for the loader's digests (any such attribute given is
// replaced: the builder writes it from the loader part it builds).
std::vector<Attribute> with_loader_digest(std::vector<Attribute> attrs)
{
  attrs.erase(std::remove_if(attrs.begin(), attrs.end(), [](const Attribute &a) { return a.key == attr_key_loader_digest; }),
              attrs.end());
  attrs.push_back({attr_key_loader_digest, loader_digest_placeholder()});
  return attrs;
}

// Where the parts of the image go: from the stub's size, the plan's texts and attributes and the
// modules' sizes (sizes[i] for module i, whose contents need not be read yet).
struct Layout
{
  std::vector<uint8_t> attr_block;   // the image's attributes, encoded
  // These and the other positions in Layout count from the start of the image. The format's header
  // and record fields are relative, so build_image subtracts the header's or record's own position
  // when it writes them.
  uint64_t appended_start, header, records, loader_cmdline_at;
  std::vector<uint64_t> attrs_at;    // 0: the module has no attribute block
  std::vector<std::vector<uint8_t>> attr_blocks;
  struct Strings { uint64_t name, cmdline, md5_compressed, md5; };
  std::vector<Strings> strings;
  std::vector<uint64_t> contents_at;
  uint64_t end;                      // one past the last module's padding: the image's size
};

// Only computes positions: one cursor moves through the parts in file order, so a part's place
// depends on all sizes before it. sizes needs one entry per module.
Layout lay_out(uint64_t stub_size, const Image_spec &plan, const std::vector<Attribute> &image_attrs,
               const std::vector<uint64_t> &sizes)
{
  Layout l;
  size_t const n = plan.modules.size();
  l.attr_block = encode_attributes(image_attrs);
  // With 4 KiB alignment a stub of 0x12345 bytes gives 0x13000, while a stub that already ends on
  // a boundary gets no padding.
  l.appended_start = align_up(stub_size, module_align);
  l.header = l.appended_start + align_up(l.attr_block.size(), header_align);
  l.records = l.header + sizeof(Mod_header);
  uint64_t cursor = l.records + sizeof(Mod_info) * n;
  l.attrs_at.assign(n, 0);
  l.attr_blocks.resize(n);
  for (size_t i = 0; i < n; ++i)
    if (!plan.modules[i].attrs.empty()) {
      l.attr_blocks[i] = encode_attributes(plan.modules[i].attrs);
      // Zero can mean "no block" because a real block lies behind the stub and the records.
      l.attrs_at[i] = cursor;
      cursor += l.attr_blocks[i].size();
    }
  l.loader_cmdline_at = cursor;
  cursor += plan.loader_cmdline.size() + 1;
  l.strings.resize(n);
  for (size_t i = 0; i < n; ++i) {
    l.strings[i].name = cursor, cursor += plan.modules[i].name.size() + 1;
    l.strings[i].cmdline = cursor, cursor += plan.modules[i].cmdline.size() + 1;
    // Both digest slots have a fixed length, so the layout is complete before any module has been
    // hashed.
    l.strings[i].md5_compressed = cursor, cursor += md5_hex_len + 1;
    l.strings[i].md5 = cursor, cursor += md5_hex_len + 1;
  }
  l.contents_at.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // For sizes 5000 and 100 with the first module at 0x20000, the first ends at 0x21388, the
    // second starts at 0x22000, and the image ends at 0x23000.
    cursor = align_up(cursor, module_align);
    l.contents_at[i] = cursor;
    cursor += sizes[i];
  }
  l.end = align_up(cursor, module_align);
  return l;
}

// What goes in: the limits of the loader's module sorter and module info block, and text the
// records can hold.  image_attrs: the plan's image-wide attributes in key order.
void check_plan(const Image_spec &plan, const std::vector<Attribute> &image_attrs)
{
  if (plan.modules.size() > max_modules)
    throw Error(std::to_string(plan.modules.size()) + " modules, more than the loader's module sorter holds (" +
                std::to_string(max_modules) + ")");
  if (plan.modules.size() + 1 > max_mbi_entries)
    throw Error(std::to_string(plan.modules.size()) + " modules give more than " +
                std::to_string(max_mbi_entries) + " module info entries (one is kept for the device tree)");
  check_text(plan.loader_cmdline, "the loader's command line");
  for (size_t i = 0; i < image_attrs.size(); ++i) {
    check_text(image_attrs[i].key + image_attrs[i].value, "image attribute '" + image_attrs[i].key + "'");
    if (i && image_attrs[i].key == image_attrs[i - 1].key)
      throw Error("image attribute '" + image_attrs[i].key + "' given twice");
  }
  for (const Module_spec &m : plan.modules) {
    std::string what = "module '" + m.name + "'";
    if (m.name.empty())
      throw Error("a module without a name");
    check_text(m.name, what + ": the name");
    check_text(m.cmdline, what + ": the command line");
    if (m.kind > kind_mask)
      throw Error(what + ": kind " + std::to_string(m.kind) + " does not fit the record's 3 bits");
    if (m.contents.empty())
      throw Error(what + " is empty (modules must not have zero size)");
    if (m.contents.size() > UINT32_MAX)
      throw Error(what + " is larger than 4294967295 bytes");
    for (const Attribute &a : m.attrs)
      check_text(a.key + a.value, what + ": attribute '" + a.key + "'");
  }
}

// The stub: its last section ends the file, and its image info block is the unfilled one the
// link left.  Returns the block's offset.
uint64_t check_stub(const std::vector<uint8_t> &stub, const Pe_image &pe, const std::string &stub_name)
{
  const Pe_section &last = pe.sections.back();
  if (last.name != ".data")
    throw Error(stub_name + ": the last PE section is " + last.name + ", not .data");
  if (uint64_t(last.raw_pointer) + last.raw_size != stub.size())
    throw Error(stub_name + ": the last PE section ends at " + hex(uint64_t(last.raw_pointer) + last.raw_size) +
                ", not at the end of the file (" + hex(stub.size()) + ")");
  uint64_t info = find_info_block(stub, pe, stub_name);
  uint64_t mark = read_le(&stub[info + info_processed_mark_off], 4);
  uint64_t loader_end = read_le(&stub[info + info_loader_end_off], 8);
  if (mark != 0)
    throw Error(stub_name + ": the image info block is already filled in (processed_mark " + std::to_string(mark) +
                "); build from the loader stub, not from a built image");
  if (loader_end == 0 || loader_end > stub.size() || loader_end < info + info_size)
    throw Error(stub_name + ": the image info block's loader_end (" + hex(loader_end) +
                ") does not lie behind the block inside the file");
  return info;
}

// What module i stores: its LZ4 frame where compression was worth it (frames[i] not empty), else
// its contents.
const std::vector<uint8_t> &stored(const Image_spec &plan, const std::vector<std::vector<uint8_t>> &frames, size_t i)
{
  return frames[i].empty() ? plan.modules[i].contents : frames[i];
}

// Each module asked for it compressed, on as many threads as the machine has: its LZ4 frame
// where that is worth it, else nothing (it is stored as it is).
std::vector<std::vector<uint8_t>> compress_modules(const Image_spec &plan)
{
  size_t const n = plan.modules.size();
  std::vector<std::vector<uint8_t>> frames(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < n;)
      if (plan.modules[i].compress) {
        std::vector<uint8_t> f = compress_lz4(plan.modules[i].contents);
        if (worth_compressing(f.size(), plan.modules[i].contents.size()))
          frames[i] = std::move(f);
      }
  };
  std::vector<std::future<void>> workers;
  for (unsigned t = std::max(1u, std::thread::hardware_concurrency()); t-- > 0;)
    workers.push_back(std::async(std::launch::async, work));
  for (auto &w : workers)
    w.get();  // rethrows a worker's Error
  return frames;
}

// The module header, the records with their strings and attribute blocks, and the stored bytes,
// at the places layout gave them; the digests' strings are left for the caller.
void write_records(std::vector<uint8_t> &out, const Image_spec &plan, const std::vector<std::vector<uint8_t>> &frames,
                   const Layout &layout)
{
  auto put_string = [&](uint64_t at, const std::string &s) { std::copy(s.begin(), s.end(), out.begin() + at); };
  uint64_t const header = layout.header, records = layout.records;
  memcpy(&out[header], header_magic, 32);
  put_le(out, header + 32, 4, plan.modules.size());
  put_le(out, header + 40, 8, layout.loader_cmdline_at - header);
  put_le(out, header + 48, 8, records - header);
  put_string(layout.loader_cmdline_at, plan.loader_cmdline);

  for (size_t i = 0; i < plan.modules.size(); ++i) {
    const Module_spec &m = plan.modules[i];
    uint64_t const r = records + sizeof(Mod_info) * i, attrs_at = layout.attrs_at[i], contents_at = layout.contents_at[i];
    Layout::Strings const &s = layout.strings[i];
    memcpy(&out[r], record_magic, 32);
    put_le(out, r + __builtin_offsetof(Mod_info, flags), 8, m.kind);
    put_le(out, r + __builtin_offsetof(Mod_info, start_offset), 8, contents_at - r);
    put_le(out, r + __builtin_offsetof(Mod_info, size), 4, stored(plan, frames, i).size());
    put_le(out, r + __builtin_offsetof(Mod_info, size_uncompressed), 4, m.contents.size());
    put_le(out, r + __builtin_offsetof(Mod_info, name_offset), 8, s.name - r);
    put_le(out, r + __builtin_offsetof(Mod_info, cmdline_offset), 8, s.cmdline - r);
    put_le(out, r + __builtin_offsetof(Mod_info, md5_compressed_offset), 8, s.md5_compressed - r);
    put_le(out, r + __builtin_offsetof(Mod_info, md5_offset), 8, s.md5 - r);
    put_le(out, r + __builtin_offsetof(Mod_info, attrs_offset), 8, attrs_at ? attrs_at - r : 0);
    if (attrs_at)
      std::copy(layout.attr_blocks[i].begin(), layout.attr_blocks[i].end(), out.begin() + attrs_at);
    put_string(s.name, m.name);
    put_string(s.cmdline, m.cmdline);
    std::copy(stored(plan, frames, i).begin(), stored(plan, frames, i).end(), out.begin() + contents_at);
  }
}

// The image info block: found by its magic, read and written byte by byte like the loader.
void write_info_block(std::vector<uint8_t> &out, uint64_t info, const Layout &layout)
{
  put_le(out, info + info_processed_mark_off, 4, processed_mark_value);
  put_le(out, info + info_word40_off, 8, word40_value);
  put_le(out, info + info_link_base_off, 8, 0);
  put_le(out, info + info_appended_start_off, 8, layout.appended_start);
  put_le(out, info + info_module_header_offset_off, 8, layout.header);
  put_le(out, info + info_word88_off, 8, layout.appended_start);
}

} // namespace

std::vector<uint8_t> build_image(const std::vector<uint8_t> &stub, const Image_spec &plan, const std::string &stub_name,
                                 std::vector<Range_digest> *content_digests)
{
  std::vector<Attribute> image_attrs = with_loader_digest(plan.image_attrs);
  std::stable_sort(image_attrs.begin(), image_attrs.end(),
                   [](const Attribute &a, const Attribute &b) { return a.key < b.key; });
  check_plan(plan, image_attrs);
  Pe_image const pe = parse_pe(stub, stub_name);
  uint64_t const info = check_stub(stub, pe, stub_name);

  std::vector<std::vector<uint8_t>> const frames = compress_modules(plan);
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < plan.modules.size(); ++i)
    sizes.push_back(stored(plan, frames, i).size());
  Layout const layout = lay_out(stub.size(), plan, image_attrs, sizes);

  // Hashing the module files is most of the work: it runs on a thread of its own while the
  // image is filled.  A compressed module's stored bytes have a digest of their own.
  std::future<std::vector<std::string>> digests = std::async(std::launch::async, [&plan, &frames] {
    std::vector<std::string> d;
    for (size_t i = 0; i < plan.modules.size(); ++i) {
      d.push_back(md5_hex(plan.modules[i].contents.data(), plan.modules[i].contents.size()));
      d.push_back(frames[i].empty() ? md5_of_empty : md5_hex(frames[i].data(), frames[i].size()));
    }
    return d;
  });
  std::vector<uint8_t> out;
  reserve_in_large_pages(out, layout.end);
  out = stub;
  out.resize(layout.end, 0);
  std::copy(layout.attr_block.begin(), layout.attr_block.end(), out.begin() + layout.appended_start);
  write_records(out, plan, frames, layout);
  std::vector<std::string> md5 = digests.get();
  for (size_t i = 0; i < plan.modules.size(); ++i) {
    std::vector<uint8_t> const &bytes = stored(plan, frames, i);
    uint64_t const at = layout.contents_at[i];
    std::string const &contents_md5 = md5[2 * i], &stored_md5 = md5[2 * i + 1];
    std::copy(contents_md5.begin(), contents_md5.end(), out.begin() + layout.strings[i].md5);
    std::copy(stored_md5.begin(), stored_md5.end(), out.begin() + layout.strings[i].md5_compressed);
    if (content_digests && memcmp(&out[at], bytes.data(), bytes.size()) == 0)
      content_digests->push_back({at, bytes.size(), frames[i].empty() ? contents_md5 : stored_md5});
  }
  write_info_block(out, info, layout);
  extend_last_section(out, pe, layout.end);
  // The loader part is final now: its digests go into the attribute laid out for them.
  uint64_t const loader_end = read_le(&stub[info + info_loader_end_off], 8);
  std::string const placeholder = loader_digest_placeholder();
  std::string const loader_digests = loader_digest(out, parse_pe(out, stub_name), loader_end, layout.appended_start);
  auto value = std::search(out.begin() + layout.appended_start, out.begin() + layout.header, placeholder.begin(),
                           placeholder.end());
  std::copy(loader_digests.begin(), loader_digests.end(), value);
  return out;
}

void check_image_size(const std::vector<uint8_t> &stub, const Image_spec &plan, const std::vector<uint64_t> &sizes,
                      const std::string &stub_name)
{
  check_growth(parse_pe(stub, stub_name), lay_out(stub.size(), plan, with_loader_digest(plan.image_attrs), sizes).end);
}

} // namespace bootimage
