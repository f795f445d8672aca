#pragma once
// The PE certificate table (the attribute certificate table that the security data directory
// names), read the way UEFI firmware reads it when it checks an image under Secure Boot, and
// held against the PE/COFF definition's rules.  The one reader of the table for sign, verify
// and inspect: every length is checked against what holds it before anything behind it is read.
#include <stdint.h>

#include <string>
#include <vector>

namespace bootimage {

namespace win_cert {
// One WIN_CERTIFICATE entry: dwLength (the whole entry, header included), wRevision,
// wCertificateType, then the contents; entries start on 8-byte boundaries, the space between an
// entry's end and the next boundary is zeros.
constexpr uint32_t header_size = 8;
constexpr uint32_t align = 8;
constexpr uint16_t revision_2_0 = 0x0200;            // WIN_CERT_REVISION_2_0
constexpr uint16_t type_x509 = 0x0001;               // WIN_CERT_TYPE_X509
constexpr uint16_t type_pkcs_signed_data = 0x0002;   // WIN_CERT_TYPE_PKCS_SIGNED_DATA
constexpr uint16_t type_efi_pkcs115 = 0x0ef0;        // WIN_CERT_TYPE_EFI_PKCS115
constexpr uint16_t type_efi_guid = 0x0ef1;           // WIN_CERT_TYPE_EFI_GUID
// WIN_CERTIFICATE_UEFI_GUID: the header, a GUID naming the contents, the contents.
constexpr uint32_t guid_header_size = header_size + 16;
// EFI_CERT_TYPE_PKCS7_GUID {4aafd29d-68df-49ee-8aa9-347d375665a7} as its bytes lie in memory.
constexpr uint8_t pkcs7_guid[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
                                    0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
}

struct Cert_entry
{
  uint64_t offset;      // file offset of the entry
  uint32_t length;      // dwLength
  uint16_t revision, type;
  bool signature;       // the firmware takes its contents as a PKCS#7 signature
  uint64_t blob, blob_size;  // those contents in the file (signature entries only)
};

struct Cert_table
{
  uint64_t offset = 0, size = 0;  // as the directory names it; size 0: the image is not signed
  // The directory's place for the table is not sound (inside the sections, off an 8-byte
  // boundary, not ending with the file): nothing behind it is read, and sign cannot replace it.
  std::string fault;
  std::vector<Cert_entry> entries;   // as the firmware walks them, up to where it stops
  // Why the firmware refuses the image for its table (it stops short of the table's end, or
  // walks past it); empty when it reads the table to its end.
  std::string refusal;
  // Where the table breaks the definition's rules and the firmware reads on.
  std::vector<std::string> warnings;
};

// The table of a file whose PE headers parse; a file whose headers do not, or that has no
// security directory, has none (the PE check reports those).
Cert_table read_cert_table(const std::vector<uint8_t> &file);

// The file's length as its PE headers describe it: without a sound certificate table.
uint64_t unsigned_size(const std::vector<uint8_t> &file);

// The security directory entry's file offset; 0 when the file's headers have none.
uint64_t security_directory(const std::vector<uint8_t> &file);

} // namespace bootimage
