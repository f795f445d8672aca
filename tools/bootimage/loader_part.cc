// The loader part of an image.  Raw firmware jumps to its first byte with nothing that could
// report a fault: the first instruction (which also spells "MZ"), the branch behind it to the
// raw entry, whose first instruction masks every exception, and the relocation loop over the
// loader's own table run before any vector or console exists; the previous stage places the
// image by its arm64 header's text_offset.  Each is checked by the rule the loader relies on,
// and every byte against the digests the builder recorded, so that a changed part is named.
#include "loader_part.h"

#include <string.h>

#include <openssl/evp.h>

#include "bytes.h"
#include "cert_table.h"

namespace bootimage {

using namespace Boot_image;

namespace {

// AArch64 encodings (the architecture's): "ccmp x18, #0, #0xd, pl", whose bytes 4d 5a 40 fa
// begin with "MZ"; B imm26; "msr daifset, #0xf".
constexpr uint32_t insn_mz = 0xfa405a4d;
constexpr uint32_t insn_b_mask = 0xfc000000, insn_b = 0x14000000;
constexpr uint32_t insn_mask_all_exceptions = 0xd5034fdf;

// ELF64 dynamic table tags and relocation types the loader's table uses (ELF gABI, AArch64 ELF).
enum : uint64_t { dt_null = 0, dt_rela = 7, dt_relasz = 8, dt_relaent = 9 };
enum : uint64_t { r_aarch64_none = 0, r_aarch64_relative = 1027 };
constexpr uint64_t rela_size = 24, dyn_size = 16;

// PE32+ optional header fields outside the headers' digest, (offset, width): CheckSum, which
// signing rewrites, and the fields neither UEFI firmware nor the loader reads (SizeOfCode,
// SizeOfInitializedData, SizeOfUninitializedData, BaseOfCode), whose changes verify names as
// warnings; the certificate table's directory entry is left out too.
constexpr std::pair<uint32_t, uint32_t> unread_fields[] = {{64, 4}, {4, 4}, {8, 4}, {12, 4}, {20, 4}};

struct Part
{
  const char *name;
  uint64_t begin, end;
};

std::vector<Part> parts(const Pe_image &pe, uint64_t loader_end, uint64_t appended_start)
{
  const Pe_section &code = pe.sections.front();
  uint64_t const data = pe.sections.size() > 1 ? pe.sections[1].virtual_address : code.virtual_address + code.virtual_size;
  return {{loader_part_names[0], 0, pe::headers_size},
          {loader_part_names[1], code.virtual_address, uint64_t(code.virtual_address) + code.virtual_size},
          {loader_part_names[2], data, loader_end},
          {loader_part_names[3], loader_end, appended_start}};
}

// The part's digest; "" when it does not lie inside the file.
std::string part_digest(const std::vector<uint8_t> &f, const Part &p)
{
  if (p.end < p.begin || !in_bounds(f.size(), p.begin, p.end - p.begin))
    return "";
  std::vector<uint8_t> bytes(f.begin() + p.begin, f.begin() + p.end);
  if (p.begin == 0) {
    uint64_t const opt = uint64_t(read_le(&f[pe::e_lfanew_off], 4)) + pe::signature_size + pe::coff_size;
    std::vector<std::pair<uint64_t, uint64_t>> zeros;
    for (auto u : unread_fields)
      zeros.push_back({opt + u.first, u.second});
    if (uint64_t const dir = security_directory(f))
      zeros.push_back({dir, 8});
    for (auto z : zeros)
      if (in_bounds(bytes.size(), z.first, z.second))
        memset(&bytes[z.first], 0, z.second);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr))
    throw Error("SHA-256 of the loader's " + std::string(p.name) + " failed");
  std::string hex_digits;
  for (unsigned i = 0; i < loader_part_digest_hex / 2; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    hex_digits += b;
  }
  return hex_digits;
}

std::string record(const std::vector<std::string> &digests)
{
  std::string v;
  for (size_t i = 0; i < digests.size(); ++i)
    v += (i ? " " : "") + std::string(loader_part_names[i]) + ":" + digests[i];
  return v;
}

std::string range(const Part &p) { return "[" + hex(p.begin) + ", " + hex(p.end) + ")"; }

void check_entry_code(const std::vector<uint8_t> &f, const Pe_image &pe, std::vector<std::string> &faults)
{
  auto fault = [&](const std::string &s) { faults.push_back("loader: " + s + "; raw firmware would run into it before anything can report"); };
  uint64_t first = 0, branch = 0;
  get_le(f, 0, 4, first);
  get_le(f, 4, 4, branch);
  if (first != insn_mz)
    fault("the first instruction is " + hex(first) + ", not " + hex(insn_mz) + " (ccmp x18, #0, #0xd, pl, the one that spells \"MZ\")");
  const Pe_section &code = pe.sections.front();
  if ((branch & insn_b_mask) != insn_b) {
    fault("the instruction at +0x4 is " + hex(branch) + ", not the branch to the raw entry");
    return;
  }
  int64_t const imm = int64_t(uint64_t(branch & 0x03ffffff) << 38) >> 36;  // imm26 * 4, signed
  uint64_t const target = uint64_t(4 + imm);
  uint64_t insn = 0;
  if (target < code.virtual_address || target + 4 > uint64_t(code.virtual_address) + code.virtual_size ||
      !get_le(f, target, 4, insn) || insn != insn_mask_all_exceptions)
    fault("the branch at +0x4 goes to " + hex(target) + ", which is not the raw entry (an instruction of " + code.name +
          " that masks every exception, msr daifset, #0xf)");
}

void check_text_offset(const std::vector<uint8_t> &f, std::vector<std::string> &faults)
{
  uint64_t text_offset = 0;
  if (has_arm64_header(f) && get_le(f, arm64_header::text_offset_off, 8, text_offset) && text_offset != ARM64_TEXT_OFFSET)
    faults.push_back("arm64 image header: text_offset is " + hex(text_offset) + ", expected " + hex(ARM64_TEXT_OFFSET) +
                     " (the previous stage would place the image elsewhere than the loader is built for)");
}

// The relocation table the dynamic table at loader_end names (the one both entries apply).
void check_relocations(const std::vector<uint8_t> &f, uint64_t loader_end, uint64_t appended_start,
                       std::vector<std::string> &faults)
{
  uint64_t rela = 0, size = 0, entsize = rela_size;
  bool have_rela = false;
  for (uint64_t at = loader_end; at + dyn_size <= appended_start && at + dyn_size <= f.size(); at += dyn_size) {
    uint64_t const tag = read_le(&f[at], 8), value = read_le(&f[at + 8], 8);
    if (tag == dt_null)
      break;
    if (tag == dt_rela)
      rela = value, have_rela = true;
    else if (tag == dt_relasz)
      size = value;
    else if (tag == dt_relaent)
      entsize = value;
  }
  if (!have_rela)
    return;
  std::string const table = "the loader's relocation table [" + hex(rela) + ", +" + hex(size) + ")";
  if (entsize != rela_size || size % rela_size)
    return faults.push_back("loader: " + table + " has entries of " + std::to_string(entsize) + " bytes, not 24");
  if (rela < loader_end || rela > appended_start || size > appended_start - rela)
    return faults.push_back("loader: " + table + " lies outside the loader's relocation records [" + hex(loader_end) +
                            ", " + hex(appended_start) + ")");
  unsigned reported = 0, more = 0;
  for (uint64_t e = rela; e < rela + size; e += rela_size) {
    uint64_t const offset = read_le(&f[e], 8), type = read_le(&f[e + 8], 8);
    std::string why;
    if (type != r_aarch64_relative && type != r_aarch64_none)
      why = "is of type " + std::to_string(type) + ", which the loader does not apply";
    else if (type == r_aarch64_relative && (offset > loader_end || loader_end - offset < 8))
      why = "names the word at " + hex(offset) + ", outside the loader's code and data [0x0, " + hex(loader_end) +
            ") (the raw entry stops there; a write would reach memory the loader does not own)";
    else if (type == r_aarch64_relative && offset % 8)
      why = "names the word at " + hex(offset) + ", off its 8-byte alignment (the raw entry stops there)";
    if (why.empty())
      continue;
    if (reported++ < 3)
      faults.push_back("loader: the relocation entry at " + hex(e) + " " + why);
    else
      ++more;
  }
  if (more)
    faults.push_back("loader: " + std::to_string(more) + " more relocation entries like those");
}

} // namespace

std::string loader_digest(const std::vector<uint8_t> &f, const Pe_image &pe, uint64_t loader_end, uint64_t appended_start)
{
  std::vector<std::string> d;
  for (const Part &p : parts(pe, loader_end, appended_start))
    d.push_back(part_digest(f, p));
  return record(d);
}

std::string loader_digest_placeholder()
{
  return record(std::vector<std::string>(4, std::string(loader_part_digest_hex, '0')));
}

void check_loader_part(const std::vector<uint8_t> &f, const Image_view &v, std::vector<std::string> &faults,
                       std::vector<std::string> *warnings)
{
  Pe_image pe;
  try {
    pe = parse_pe(f, "PE headers");
  } catch (const Error &) {
    return;  // the PE check says so
  }
  check_entry_code(f, pe, faults);
  check_text_offset(f, faults);
  if (v.loader_end && v.loader_end <= v.appended_start && v.appended_start <= f.size())
    check_relocations(f, v.loader_end, v.appended_start, faults);

  const Attribute *recorded = nullptr;
  for (const Attribute &a : v.image_attrs)
    if (a.key == attr_key_loader_digest)
      recorded = &a;
  if (!recorded) {
    if (warnings)
      warnings->push_back(std::string("loader: the image records no digests of the loader's bytes (no '") +
                          attr_key_loader_digest + "' attribute: an older builder's image); only its rules are checked");
    return;
  }
  if (recorded->value.size() != loader_digest_placeholder().size()) {
    faults.push_back(std::string("loader: the '") + attr_key_loader_digest + "' attribute is not " +
                     "\"headers:H code:H data:H relocations:H\"");
    return;
  }
  std::vector<Part> const ps = parts(pe, v.loader_end, v.appended_start);
  for (size_t i = 0, at = 0; i < ps.size(); ++i) {
    std::string const name = std::string(loader_part_names[i]) + ":";
    std::string const want = recorded->value.substr(at + name.size(), loader_part_digest_hex);
    if (recorded->value.compare(at, name.size(), name) != 0) {
      faults.push_back(std::string("loader: the '") + attr_key_loader_digest + "' attribute names no " + loader_part_names[i]);
      return;
    }
    std::string const got = part_digest(f, ps[i]);
    if (got != want)
      faults.push_back("loader: the bytes of its " + std::string(loader_part_names[i]) + " " + range(ps[i]) +
                       " are not those the builder wrote (SHA-256 " + (got.empty() ? "none" : got) + "..., recorded " +
                       want + "...): the loader part changed after the build");
    at += name.size() + loader_part_digest_hex + 1;
  }
}

} // namespace bootimage
