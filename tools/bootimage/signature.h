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
#include "cert_table.h"

namespace bootimage {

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

// The faults of an image's signature, as UEFI firmware with Secure Boot on judges it: a
// table it takes as corrupted, no signature it can read, a digest that is not the image's (the
// image changed after signing), a signature that does not match what it signs, bytes the digest
// leaves out.  With cert_file, also an unsigned image and a signer that is neither that
// certificate nor issued by it.  Empty when the firmware would start the image (or, without
// cert_file, when there is none).  Where the table breaks the PE/COFF definition and the firmware
// reads on (another wRevision, an entry it skips, padding that is not zeros, a second signature
// that fails beside a sound one), a line goes to warnings.
std::vector<std::string> check_signature(const std::vector<uint8_t> &file, const std::string &cert_file,
                                         std::vector<std::string> *warnings = nullptr);

} // namespace bootimage
