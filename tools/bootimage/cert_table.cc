// The certificate table as UEFI firmware walks it before it checks a signature: from the
// directory's offset, entry by entry, each at the previous one's dwLength rounded up to 8; it
// stops when 8 bytes or fewer are left, when an entry is longer than what is left, or when an
// entry is too short for what its type needs; a signature entry (PKCS#7 signed data, or a
// PKCS#7 GUID entry) is checked, any other type skipped; and unless the walk ends exactly at
// the table's end the image is refused, whatever the signatures say.  wRevision is not read.
#include "cert_table.h"

#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "bytes.h"

namespace bootimage {

using namespace win_cert;

namespace {

// Fields of the PE32+ optional header, from its start: the data directories' count and the
// directories, 8 bytes each; the certificate table's is the fifth.
constexpr uint32_t opt_number_of_rva_and_sizes = 108;
constexpr uint32_t opt_data_directories = 112;
constexpr uint32_t dir_entry_size = 8;
constexpr unsigned dir_security = 4;

const char *type_name(uint16_t type)
{
  switch (type) {
  case type_x509: return "X.509 certificate";
  case type_pkcs_signed_data: return "PKCS#7 signed data";
  case 0x0003: return "reserved";
  case 0x0004: return "terminal server protocol stack certificate";
  case type_efi_pkcs115: return "PKCS#1 v1.5 signature";
  case type_efi_guid: return "GUID-typed";
  default: return "unknown type";
  }
}

uint64_t security_entry(const std::vector<uint8_t> &f, const Pe_image &pe)
{
  uint64_t count = 0, opt_size = 0;
  get_le(f, pe.opt_offset + opt_number_of_rva_and_sizes, 4, count);
  get_le(f, pe.pe_offset + pe::signature_size + pe::coff_size_of_optional_header, 2, opt_size);
  uint64_t end = opt_data_directories + (dir_security + 1) * dir_entry_size;
  if (count <= dir_security || opt_size < end)
    return 0;
  return pe.opt_offset + opt_data_directories + dir_security * dir_entry_size;
}

uint64_t sections_end(const Pe_image &pe)
{
  uint64_t end = 0;
  for (const Pe_section &s : pe.sections)
    end = std::max(end, uint64_t(s.raw_pointer) + s.raw_size);
  return end;
}

// The walk over [t.offset, t.offset + t.size), which lies inside f.
void walk(const std::vector<uint8_t> &f, Cert_table &t)
{
  uint64_t const end = t.offset + t.size;
  uint64_t at = t.offset;
  auto refuse = [&](const std::string &why) {
    t.refusal = why + "; the firmware takes the table as corrupted and refuses the image";
  };
  while (at < end && t.refusal.empty()) {
    uint64_t const left = end - at;
    std::string const where = "the entry at " + hex(at);
    if (left <= header_size) {
      refuse("the table's last " + std::to_string(left) + " bytes, from " + hex(at) +
             ", are no entry (one needs more than its 8-byte header)");
      break;
    }
    Cert_entry e{at, uint32_t(read_le(&f[at], 4)), uint16_t(read_le(&f[at + 4], 2)), uint16_t(read_le(&f[at + 6], 2)),
                 false, 0, 0};
    if (e.length > left) {
      refuse(where + " has dwLength " + hex(e.length) + ", more than the " + hex(left) + " bytes left in the table");
      break;
    }
    std::string const kind = std::string(type_name(e.type)) + " (wCertificateType " + hex(e.type) + ")";
    if (e.type == type_pkcs_signed_data) {
      if (e.length <= header_size) {
        refuse(where + ", " + kind + ", has dwLength " + hex(e.length) + ": no signature behind its header");
        break;
      }
      e.signature = true, e.blob = at + header_size, e.blob_size = e.length - header_size;
    } else if (e.type == type_efi_guid) {
      if (e.length <= guid_header_size) {
        refuse(where + ", " + kind + ", has dwLength " + hex(e.length) + ": no contents behind its GUID");
        break;
      }
      if (memcmp(&f[at + header_size], pkcs7_guid, sizeof pkcs7_guid) == 0)
        e.signature = true, e.blob = at + guid_header_size, e.blob_size = e.length - guid_header_size;
      else
        t.warnings.push_back(where + " is " + kind + " of a GUID other than PKCS#7's; the firmware skips it");
    } else {
      if (e.length < header_size) {
        refuse(where + ", " + kind + ", has dwLength " + hex(e.length) + ", shorter than its own header");
        break;
      }
      t.warnings.push_back(where + " is " + kind + ", not a signature; the firmware skips it");
    }
    if (e.revision != revision_2_0)
      t.warnings.push_back(where + " has wRevision " + hex(e.revision) +
                           ", not 0x200 (WIN_CERT_REVISION_2_0); the firmware does not read it");
    uint64_t const next = at + align_up(e.length, align);
    uint64_t const pad_end = std::min(next, end);
    if (std::any_of(f.begin() + at + e.length, f.begin() + pad_end, [](uint8_t b) { return b != 0; }))
      t.warnings.push_back(where + " is padded to its 8-byte boundary with bytes other than zeros");
    t.entries.push_back(e);
    at = next;
  }
  if (t.refusal.empty() && at != end)
    refuse("the last entry, padded to 8 bytes, ends at " + hex(at) + ", behind the table's end " + hex(end));
}

} // namespace

uint64_t security_directory(const std::vector<uint8_t> &f)
{
  try {
    return security_entry(f, parse_pe(f, "PE headers"));
  } catch (const Error &) {
    return 0;
  }
}

Cert_table read_cert_table(const std::vector<uint8_t> &f)
{
  Cert_table t;
  Pe_image pe;
  try {
    pe = parse_pe(f, "PE headers");
  } catch (const Error &) {
    return t;  // the PE check reports it
  }
  uint64_t entry = security_entry(f, pe), offset = 0, size = 0;
  if (!entry)
    return t;
  get_le(f, entry, 4, offset);
  get_le(f, entry + 4, 4, size);
  if (size == 0)
    return t;  // the firmware takes the image as unsigned, wherever the offset points
  std::string where = "the certificate table [" + hex(offset) + ", +" + hex(size) + ")";
  uint64_t sections = sections_end(pe);
  if (offset < sections)
    t.fault = where + " overlaps the sections, which end at " + hex(sections);
  else if (offset % align)
    t.fault = where + " does not start on an 8-byte boundary";
  else if (offset + size != f.size())
    t.fault = where + " does not end at the end of the file (" + hex(f.size()) + ")";
  if (!t.fault.empty()) {
    t.fault = "signature: " + t.fault;
    return t;
  }
  t.offset = offset, t.size = size;
  walk(f, t);
  return t;
}

uint64_t unsigned_size(const std::vector<uint8_t> &f)
{
  Cert_table t = read_cert_table(f);
  return t.size ? t.offset : f.size();
}

} // namespace bootimage
