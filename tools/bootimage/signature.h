#pragma once
// Authenticode signatures for UEFI Secure Boot: the certificate table behind the image's last
// section, the image digest the firmware computes, signing an image and checking a signature.
// The firmware checks the one file it starts, and the boot image lies inside it, so one
// signature covers the loader, the kernel and every module.  The PKCS#7 structures are made and
// read by libcrypto.
#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "bootimage.h"

namespace bootimage {

namespace authenticode {
// Fields of the PE32+ optional header, from its start, that the signature concerns.
constexpr uint32_t opt_checksum = 64;
constexpr uint32_t opt_number_of_rva_and_sizes = 108;
constexpr uint32_t opt_data_directories = 112;
constexpr uint32_t dir_entry_size = 8;
constexpr unsigned dir_security = 4;  // the certificate table's data directory
// One WIN_CERTIFICATE entry: dwLength, wRevision, wCertificateType, then the PKCS#7 blob;
// entries start on 8-byte boundaries.
constexpr uint32_t cert_header_size = 8;
constexpr uint16_t cert_revision = 0x0200;
constexpr uint16_t cert_type_pkcs_signed_data = 0x0002;
constexpr uint32_t cert_align = 8;
}

// The certificate table the security data directory names.  The builder's images end with
// their last section, so a sound table starts there (or later, 8-byte aligned) and runs to the
// end of the file.
struct Cert_table
{
  uint64_t offset = 0, size = 0;  // size 0: the directory names none
  std::string fault;              // what is wrong with the directory; empty when sound
};
Cert_table find_cert_table(const std::vector<uint8_t> &file);

// The file's length as its PE headers describe it: without a sound certificate table.
uint64_t unsigned_size(const std::vector<uint8_t> &file);

// The signing key and certificate, from PEM files.  password may be empty for a plain key.
// Throws Error naming the file.
struct Signing_key;
struct Signing_key_deleter
{
  void operator()(Signing_key *k) const;
};
using Signing_key_ptr = std::unique_ptr<Signing_key, Signing_key_deleter>;
Signing_key_ptr load_signing_key(const std::string &key_file, const std::string &cert_file,
                                 const std::string &password);

// The image signed with SHA-256: an existing certificate table is dropped, a new one appended
// and named by the security directory; nothing else changes.  The same inputs and
// signing_time give the same bytes.  Throws Error when the image cannot be signed.
std::vector<uint8_t> sign_image(const std::vector<uint8_t> &image, const Signing_key &key, time_t signing_time);


// What a signed image says of its signature.
struct Signature_view
{
  bool present = false;
  uint64_t table_offset = 0, table_size = 0;
  std::string signer;            // subject of the signing certificate
  std::string issuer;
  std::string digest_algorithm;  // of the image digest ("sha256")
  std::string signing_time;      // empty when the signature has none
};
// Reads the signature of an image; faults (each one sentence) go to faults.  present stays
// false for an unsigned image, which is no fault.
Signature_view read_signature(const std::vector<uint8_t> &file, std::vector<std::string> &faults);

// The faults of an image's signature: a damaged table, a digest that is not the image's (the
// image changed after signing), a signature that does not match what it signs, bytes the
// digest leaves out.  With cert_file, also an unsigned image and a signer that is neither that
// certificate nor issued by it.  Empty when the signature is sound (or, without cert_file, when
// there is none).
std::vector<std::string> check_signature(const std::vector<uint8_t> &file, const std::string &cert_file);

} // namespace bootimage
