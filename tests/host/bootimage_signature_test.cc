// Signed images: signing is reproducible, the certificate table is not damage, and a signature
// is refused when anything it covers changed or when the certificate does not vouch for it.
// Keys and certificates are made here with libcrypto; the firmware's own verdict on signed
// images is the QEMU tests' (AAVMF with Secure Boot on).
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bootimage.h"
#include "le_put.h"
#include "pe_stub.h"
#include "signature.h"

using namespace bootimage;
namespace fs = std::filesystem;

namespace {

// PE32+ layout literals (the format's definition): the optional header's CheckSum at 64, the
// data directories from 112, the certificate table's the fifth (index 4), 8 bytes each.
constexpr uint64_t checksum_at = pe_stub::opt_offset + 64;
constexpr uint64_t security_dir_at = pe_stub::opt_offset + 112 + 4 * 8;

uint64_t le(const std::vector<uint8_t> &b, uint64_t off, unsigned width) { return Boot_image::read_le(&b[off], width); }


// No fault expected (fault null), or exactly one that contains fault.
void expect_fault(const std::vector<std::string> &faults, const char *fault)
{
  if (!fault) {
    EXPECT_EQ(faults, std::vector<std::string>{});
    return;
  }
  ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
  EXPECT_NE(faults[0].find(fault), std::string::npos) << faults[0];
}

// A key and its certificate as PEM files in a folder of their own; issued by issuer (self-signed,
// and a CA, without one).  The key file is encrypted with password when one is given.
struct Key_files
{
  fs::path dir;
  std::string key, cert;
  EVP_PKEY *pkey = nullptr;
  X509 *x509 = nullptr;

  Key_files(const std::string &common_name, const Key_files *issuer = nullptr, const char *password = nullptr)
  {
    std::string t = (fs::temp_directory_path() / "signature-test-XXXXXX").string();
    dir = mkdtemp(t.data());
    key = (dir / "key.pem").string();
    cert = (dir / "cert.pem").string();
    pkey = EVP_RSA_gen(2048);
    x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), issuer ? 2 : 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
    X509_NAME *name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x509, issuer ? X509_get_subject_name(issuer->x509) : name);
    X509_set_pubkey(x509, pkey);
    if (!issuer) {  // may issue certificates
      X509_EXTENSION *ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(x509, ca, -1);
      X509_EXTENSION_free(ca);
    }
    X509_sign(x509, issuer ? issuer->pkey : pkey, EVP_sha256());
    FILE *k = fopen(key.c_str(), "w"), *c = fopen(cert.c_str(), "w");
    PEM_write_PrivateKey(k, pkey, password ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                         const_cast<char *>(password));
    PEM_write_X509(c, x509);
    fclose(k);
    fclose(c);
  }
  ~Key_files()
  {
    EVP_PKEY_free(pkey);
    X509_free(x509);
    fs::remove_all(dir);
  }
  Signing_key_ptr load(const std::string &password = "") const { return load_signing_key(key, cert, password); }
};

const Key_files &db_key()
{
  static Key_files k("Test db key", nullptr, "secret");
  return k;
}

const Key_files &other_key()
{
  static Key_files k("Another key");
  return k;
}

std::vector<uint8_t> unsigned_image()
{
  Image_spec s;
  s.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf", std::vector<uint8_t>(3000, 0x5a), {}});
  s.modules.push_back({Boot_image::Kind_other, "data.bin", "data.bin", std::vector<uint8_t>(5000, 0xa5), {}});
  return build_image(pe_stub::make(), s);
}

const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC

// A program's output and exit status (-1 when it did not exit).
int run_program(const std::string &cmd, std::string *out)
{
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  out->clear();
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
    out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// bootimage run as scripts run it: its exit status (-1 when it did not exit, e.g. on a signal)
// and what it printed.
int run_tool(const std::string &cmd, std::string *out)
{
  return run_program("SOURCE_DATE_EPOCH=1700000000 DB_PASS=secret " BUILD_DIR "/bootimage " + cmd, out);
}

std::vector<uint8_t> signed_image(const Key_files &k = db_key(), const std::string &password = "secret")
{
  return sign_image(unsigned_image(), *k.load(password), when);
}

} // namespace

TEST(BootimageSignature, SigningAppendsATableTheReadersAccept)
{
  const std::vector<uint8_t> plain = unsigned_image(), img = signed_image();
  EXPECT_EQ(img, signed_image()) << "two signings of one image differ";
  EXPECT_NE(img, sign_image(plain, *db_key().load("secret"), when + 1)) << "the signing time is not in the signature";

  // The image up to its old end is unchanged but for the security directory, which names a
  // table of 8-byte WIN_CERTIFICATE entries behind it: revision 2.0, PKCS#7 signed data; and
  // the checksum (BootimageSignature.TheChecksumIsThePeDefinitions).
  ASSERT_GT(img.size(), plain.size());
  std::vector<uint8_t> head(img.begin(), img.begin() + plain.size());
  EXPECT_EQ(le(head, security_dir_at, 4), plain.size());
  EXPECT_EQ(le(head, security_dir_at + 4, 4), img.size() - plain.size());
  put_le(head, security_dir_at, 8, 0);
  put_le(head, checksum_at, 4, 0);
  EXPECT_EQ(head, plain);
  EXPECT_EQ(img.size() % 8, 0u);
  EXPECT_EQ(le(img, plain.size() + 4, 2), 0x0200u);
  EXPECT_EQ(le(img, plain.size() + 6, 2), 0x0002u);
  EXPECT_LE(img.size() - (plain.size() + le(img, plain.size(), 4)), 7u);

  EXPECT_EQ(verify_image(img), std::vector<std::string>{});
  EXPECT_EQ(loader_refusals(img), std::vector<std::string>{});
  EXPECT_EQ(check_signature(img, ""), std::vector<std::string>{});
  EXPECT_EQ(check_signature(img, db_key().cert), std::vector<std::string>{});
  Image_view v;
  std::vector<std::string> faults;
  ASSERT_TRUE(read_image(img, v, faults));
  EXPECT_EQ(faults, std::vector<std::string>{});
  ASSERT_EQ(v.records.size(), 2u);

  Signature_view s = read_signature(img, faults);
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_TRUE(s.present);
  EXPECT_EQ(s.table_offset, plain.size());
  EXPECT_EQ(s.table_size, img.size() - plain.size());
  EXPECT_EQ(s.signer, "CN = Test db key");
  EXPECT_EQ(s.digest_algorithm, "SHA256");
  EXPECT_EQ(s.signing_time, "2023-11-14 22:13:20Z");

  // Signing again replaces the signature rather than signing the old one.
  EXPECT_EQ(sign_image(sign_image(plain, *other_key().load(), when), *db_key().load("secret"), when), img);
}

// The PE checksum sign writes is the one the PE/COFF definition gives, as two other tools
// compute it (scripts/setup.sh installs both): osslsigncode finds it right in the signed image
// (it says "invalid PE checksum" with both values otherwise), and sbsign's own signing of the
// same image carries the value the builder's computation gives for sbsign's bytes.
TEST(BootimageSignature, TheChecksumIsThePeDefinitions)
{
  const fs::path dir = other_key().dir;
  std::string const plain = (dir / "plain.efi").string(), ours = (dir / "ours.efi").string(),
                    theirs = (dir / "sb.efi").string();
  write_file(plain, unsigned_image());
  std::vector<uint8_t> const img = sign_image(unsigned_image(), *other_key().load(), when);
  write_file(ours, img);
  EXPECT_NE(le(img, checksum_at, 4), 0u);
  std::string out;
  run_program("osslsigncode verify -in " + ours, &out);  // fails on the self-signed key alone
  char shown[40];
  snprintf(shown, sizeof shown, "PE checksum   : %08X", unsigned(le(img, checksum_at, 4)));
  EXPECT_NE(out.find(shown), std::string::npos) << out;
  EXPECT_EQ(out.find("invalid PE checksum"), std::string::npos) << out;

  ASSERT_EQ(run_program("sbsign --key " + other_key().key + " --cert " + other_key().cert + " --output " + theirs +
                            " " + plain, &out), 0) << out;
  std::vector<uint8_t> const sb = read_file(theirs);
  ASSERT_NE(le(sb, checksum_at, 4), 0u) << "sbsign wrote no checksum";
  EXPECT_EQ(pe_checksum(sb, parse_pe(sb, "sbsign's image")), le(sb, checksum_at, 4));
}

// Each change to a signed image, and what the check says of it.  The checksum field and the
// security directory entry are outside the digest by definition; everything else is inside.
TEST(BootimageSignature, ChangesAfterSigningAreRefusedWithTheReason)
{
  const std::vector<uint8_t> good = signed_image();
  const uint64_t table = le(good, security_dir_at, 4);
  Image_view v;
  std::vector<std::string> ignored;
  read_image(good, v, ignored);
  const uint64_t module = v.records[1].start, record = v.records[0].offset;
  struct Case
  {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> change;
    const char *fault;  // part of the one fault expected; nullptr: none
  } const cases[] = {
    {"a byte of a module", [&](auto &f) { f[module + 17] ^= 1; }, "the image changed after it was signed"},
    {"a byte of a record", [&](auto &f) { f[record + 40] ^= 1; }, "the image changed after it was signed"},
    {"a byte of the loader's code", [](auto &f) { f[pe_stub::text_start + 4] ^= 0x80; },
     "the image changed after it was signed"},
    {"a byte of the headers", [](auto &f) { f[0x20] ^= 1; }, "the image changed after it was signed"},
    {"the last byte before the table", [&](auto &f) { f[table - 1] ^= 1; }, "the image changed after it was signed"},
    {"the PE checksum", [](auto &f) { put_le(f, checksum_at, 4, 0x12345678); }, nullptr},
    {"the signature's last byte", [&](auto &f) { f[table + le(f, table, 4) - 1] ^= 1; },
     "does not match what it signs"},
    {"a byte behind the table", [](auto &f) { f.push_back(0); }, "does not end at the end of the file"},
    {"a table inside the last section", [&](auto &f) { put_le(f, security_dir_at, 4, table - 8); },
     "overlaps the sections"},
    {"a table off its 8-byte boundary", [&](auto &f) {
       f.insert(f.begin() + table, 4, 0);
       put_le(f, security_dir_at, 4, table + 4);
     }, "8-byte boundary"},
    {"no PKCS#7 inside", [&](auto &f) { f[table + 8] = 0x04; }, "no PKCS#7 SignedData"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.change(f);
    expect_fault(check_signature(f, db_key().cert), c.fault);
  }
}

// The whole digest is compared, not a part: module bytes are changed, one value after another,
// until the image's new digest happens to begin with the signed digest's first byte (which
// about one change in 256 gives); that change is refused like any other, naming both digests.
TEST(BootimageSignature, TheWholeDigestIsCompared)
{
  const std::vector<uint8_t> good = signed_image();
  Image_view v;
  std::vector<std::string> ignored;
  read_image(good, v, ignored);
  const uint64_t module = v.records[1].start;
  std::regex const digests("digest is ([0-9a-f]{2})([0-9a-f]+), the signature's ([0-9a-f]{2})([0-9a-f]+)");
  bool first_byte_alike = false;
  for (unsigned n = 0; n < 4096 && !first_byte_alike; ++n) {
    std::vector<uint8_t> f = good;
    f[module + n / 255] ^= uint8_t(n % 255 + 1);   // never 0: every change changes a byte
    std::vector<std::string> const faults = check_signature(f, db_key().cert);
    std::smatch m;
    std::string const all = faults.empty() ? "" : faults[0];
    ASSERT_TRUE(std::regex_search(all, m, digests)) << "change " << n << ": " << all;
    first_byte_alike = m[1] == m[3] && m[2] != m[4];
  }
  EXPECT_TRUE(first_byte_alike) << "no change gave a digest with the signed digest's first byte";
}

// Who vouches for a signature: the certificate itself or one that issued it; another key's
// certificate does not, and without a certificate an unsigned image is no fault.
TEST(BootimageSignature, TheCertificateMustVouchForTheSigner)
{
  Key_files ca("Test CA"), leaf("Signed by the CA", &ca);
  const std::vector<uint8_t> by_leaf = signed_image(leaf, ""), plain = unsigned_image();
  struct Case
  {
    const char *what;
    const std::vector<uint8_t> *image;
    std::string cert;
    const char *fault;
  } const cases[] = {
    {"the signer's own certificate", &by_leaf, leaf.cert, nullptr},
    {"the certificate that issued the signer's", &by_leaf, ca.cert, nullptr},
    {"another key's certificate", &by_leaf, other_key().cert, "does not vouch for"},
    {"no certificate asked for", &by_leaf, "", nullptr},
    {"an unsigned image, no certificate asked for", &plain, "", nullptr},
    {"an unsigned image", &plain, db_key().cert, "the image is not signed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    expect_fault(check_signature(*c.image, c.cert), c.fault);
  }
}

TEST(BootimageSignature, KeysThatCannotSignAreRefused)
{
  EXPECT_THROW(db_key().load("wrong"), Error);
  EXPECT_THROW(load_signing_key(db_key().key, other_key().cert, "secret"), Error);
  // An image that does not end on an 8-byte boundary: the table would need padding behind the
  // last section, which the raw entry's end rule forbids.
  std::vector<uint8_t> odd = unsigned_image();
  odd.resize(odd.size() - 4);
  const uint64_t data_header = pe_stub::sections_offset + 40;
  for (unsigned field : {8u, 16u})  // VirtualSize, SizeOfRawData
    put_le(odd, data_header + field, 4, le(odd, data_header + field, 4) - 4);
  try {
    sign_image(odd, *other_key().load(), when);
    ADD_FAILURE() << "signed";
  } catch (const Error &e) {
    EXPECT_NE(std::string(e.what()).find("not a multiple of 8"), std::string::npos) << e.what();
  }
}

// The commands as scripts run them: sign, then verify --cert, inspect and extract on the
// signed file; a changed module fails verify with the reason.
TEST(BootimageSignature, CommandsWorkOnSignedImages)
{
  const fs::path dir = db_key().dir;
  auto const sh = run_tool;
  const std::string plain = (dir / "plain.efi").string(), image = (dir / "signed.efi").string();
  write_file(plain, unsigned_image());
  const std::string key_args = " --key " + db_key().key + " --cert " + db_key().cert;
  std::string out;
  ASSERT_EQ(sh("sign " + plain + " -o " + image + key_args + " --pass env:DB_PASS", &out), 0) << out;
  EXPECT_EQ(read_file(image), signed_image()) << "the command signs as the library does";
  EXPECT_EQ(sh("sign " + plain + " -o " + image + key_args + " --pass pass:wrong", &out), 1) << out;
  EXPECT_NE(out.find("wrong password?"), std::string::npos) << out;

  EXPECT_EQ(sh("verify --no-check --cert " + db_key().cert + " " + image, &out), 0) << out;
  EXPECT_EQ(out, image + ": ok\n");
  EXPECT_EQ(sh("verify --no-check --cert " + other_key().cert + " " + image, &out), 1);
  EXPECT_NE(out.find("does not vouch for"), std::string::npos) << out;

  ASSERT_EQ(sh("inspect --json " + image, &out), 0) << out;
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["signature"]["signer"], "CN = Test db key");
  EXPECT_EQ(j["signature"]["digest"], "SHA256");
  EXPECT_EQ(j["signature"]["offset"], unsigned_image().size());
  ASSERT_EQ(sh("inspect " + plain + " --json", &out), 0) << out;
  EXPECT_TRUE(nlohmann::json::parse(out)["signature"].is_null());

  ASSERT_EQ(sh("extract " + image + " " + (dir / "out").string(), &out), 0) << out;
  EXPECT_EQ(read_file((dir / "out" / "data.bin").string()), std::vector<uint8_t>(5000, 0xa5));

  std::vector<uint8_t> changed = read_file(image);
  Image_view v;
  std::vector<std::string> ignored;
  read_image(changed, v, ignored);
  changed[v.records[1].start] ^= 1;
  write_file(image, changed);
  EXPECT_EQ(sh("verify --no-check " + image, &out), 1);
  EXPECT_NE(out.find("the image changed after it was signed"), std::string::npos) << out;
}

// Authenticode hashes the headers up to SizeOfHeaders and then the sections, so bytes between
// the two are signed by nobody; verify says so rather than call the image covered.
TEST(BootimageSignature, BytesTheDigestLeavesOutAreReported)
{
  std::vector<uint8_t> plain = unsigned_image();
  put_le(plain, pe_stub::opt_offset + 60, 4, 0x800);  // SizeOfHeaders; .text starts at 0x1000
  std::vector<uint8_t> img = sign_image(plain, *other_key().load(), when);
  expect_fault(check_signature(img, ""), "the digest leaves out [0x800, 0x1000)");
}

namespace {

// One WIN_CERTIFICATE entry (PE/COFF: dwLength counts the 8-byte header and the contents; the
// entry is padded to 8 bytes, with pad, normally zeros).
std::vector<uint8_t> cert_entry(uint16_t revision, uint16_t type, const std::vector<uint8_t> &contents, uint8_t pad = 0)
{
  std::vector<uint8_t> e(8);
  put_le(e, 0, 4, 8 + contents.size());
  put_le(e, 4, 2, revision);
  put_le(e, 6, 2, type);
  e.insert(e.end(), contents.begin(), contents.end());
  e.resize((e.size() + 7) / 8 * 8, pad);
  return e;
}

// The image signed, its table replaced by table (the directory names it, from the same place).
std::vector<uint8_t> with_table(const std::vector<uint8_t> &signed_file, const std::vector<uint8_t> &table)
{
  uint64_t const at = le(signed_file, security_dir_at, 4);
  std::vector<uint8_t> f(signed_file.begin(), signed_file.begin() + at);
  f.insert(f.end(), table.begin(), table.end());
  put_le(f, security_dir_at + 4, 4, table.size());
  return f;
}

// The PKCS#7 blob of a signed image's first entry, as sign wrote it.
std::vector<uint8_t> first_blob(const std::vector<uint8_t> &signed_file)
{
  uint64_t const at = le(signed_file, security_dir_at, 4), length = le(signed_file, at, 4);
  return std::vector<uint8_t>(signed_file.begin() + at + 8, signed_file.begin() + at + length);
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

} // namespace

// The certificate table as UEFI firmware with Secure Boot on reads it (the QEMU tests hold the
// same cases to AAVMF): where it refuses the image, verify --cert refuses with its reason; where
// it starts an image that the PE/COFF definition calls malformed (wRevision other than 0x0200
// WIN_CERT_REVISION_2_0, an entry other than 0x0002 PKCS_SIGNED_DATA that it skips, padding to
// the 8-byte boundary that is not zeros), verify says ok with a warning naming the deviation.
TEST(BootimageSignature, TheTableAsTheFirmwareReadsIt)
{
  const std::vector<uint8_t> good = signed_image(), blob = first_blob(good);
  ASSERT_EQ(blob[0], 0x30);
  ASSERT_EQ(blob[1], 0x82) << "sign writes the outer SEQUENCE with a two-byte length";
  auto sig = [&](uint16_t revision) { return cert_entry(revision, 0x0002, blob); };
  // BER: the same SEQUENCE of indefinite length, its contents ended by two zero bytes.
  std::vector<uint8_t> indefinite = {0x30, 0x80};
  indefinite.insert(indefinite.end(), blob.begin() + 4, blob.end());
  indefinite.insert(indefinite.end(), {0, 0});
  // A SEQUENCE holding the signedData object identifier (1.2.840.113549.1.7.2) and nothing else,
  // with a short length, and with a two-byte one followed by SHA-256's identifier where the
  // firmware looks for the digest algorithm (so that only the PKCS#7 reading can refuse it).
  const std::vector<uint8_t> oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  std::vector<uint8_t> oid_only = cat({0x30, 0x0b}, oid), oid_only_long = cat({0x30, 0x82, 0x00, 0x0b}, oid);
  oid_only_long.resize(32, 0);
  oid_only_long = cat(oid_only_long, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0, 0, 0});
  const std::vector<uint8_t> x509 = cert_entry(0x0200, 0x0001, std::vector<uint8_t>(21, 0x42));

  struct Case
  {
    const char *what;
    std::vector<uint8_t> table;
    const char *fault;    // part of the one fault expected; nullptr: the firmware starts the image
    const char *warning;  // part of the one warning expected; nullptr: none
  } const cases[] = {
    {"the table as signed", sig(0x0200), nullptr, nullptr},
    {"an outer SEQUENCE of indefinite length", cert_entry(0x0200, 0x0002, indefinite), "an indefinite length", nullptr},
    {"8 zero bytes more in the directory's size", cat(sig(0x0200), std::vector<uint8_t>(8)),
     "last 8 bytes", nullptr},
    {"16 zero bytes more in the directory's size", cat(sig(0x0200), std::vector<uint8_t>(16)),
     "dwLength 0x0, shorter than its own header", nullptr},
    {"a trailing 8-byte entry", cat(sig(0x0200), cert_entry(0x0200, 0x0002, {})), "last 8 bytes", nullptr},
    {"an entry longer than the table", [&] {
       std::vector<uint8_t> t = sig(0x0200);
       put_le(t, 0, 4, t.size() + 1);
       return t;
     }(), "more than the", nullptr},
    {"a last entry of 13 bytes, the table not padded behind it", [&] {
       std::vector<uint8_t> t = cat(sig(0x0200), cert_entry(0x0200, 0x0001, {1, 2, 3, 4, 5}));
       t.resize(t.size() - 3);
       return t;
     }(), "behind the table's end", "X.509 certificate"},
    {"wRevision 0", sig(0x0000), nullptr, "wRevision 0x0, not 0x200 (WIN_CERT_REVISION_2_0)"},
    {"wRevision 2", sig(0x0002), nullptr, "wRevision 0x2, not 0x200"},
    {"wRevision 0x100", sig(0x0100), nullptr, "wRevision 0x100, not 0x200"},
    {"wRevision 0xffff", sig(0xffff), nullptr, "wRevision 0xffff, not 0x200"},
    {"an X.509 entry before the signature", cat(x509, sig(0x0200)), nullptr,
     "X.509 certificate (wCertificateType 0x1), not a signature; the firmware skips it"},
    {"padding that is not zeros", cat(cert_entry(0x0200, 0x0001, {1, 2, 3}, 0xee), sig(0x0200)), nullptr,
     "padded to its 8-byte boundary with bytes other than zeros"},
    {"an X.509 entry alone", x509, "holds no signature", "X.509 certificate"},
    {"a SEQUENCE of the signedData identifier alone", cert_entry(0x0200, 0x0002, oid_only), "0xb", nullptr},
    {"the same with a two-byte length", cert_entry(0x0200, 0x0002, oid_only_long), "no PKCS#7 SignedData with its content",
     nullptr},
    {"a PKCS#7 blob the firmware finds no digest algorithm in", cert_entry(0x0200, 0x0002, [&] {
       std::vector<uint8_t> b = blob;
       b[32] ^= 0xff;
       return b;
     }()), "no digest algorithm the firmware knows", nullptr},
  };
  const fs::path dir = db_key().dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> const f = with_table(good, c.table);
    // The commands on the file: an exit, never a crash; verify's verdict and lines as the
    // library's.
    std::string const image = (dir / "table.efi").string();
    write_file(image, f);
    std::string out;
    for (const char *cmd : {"inspect ", "inspect --json ", "verify --no-check --json "})
      EXPECT_NE(run_tool(cmd + image, &out), -1) << cmd << out;
    EXPECT_EQ(run_tool("verify --no-check --cert " + db_key().cert + " " + image, &out), c.fault ? 1 : 0) << out;
    EXPECT_NE(out.find(c.fault ? c.fault : ": ok\n"), std::string::npos) << out;
    if (c.warning) {
      EXPECT_NE(out.find(image + ": warning: signature: "), std::string::npos) << out;
    }
    std::vector<std::string> warnings;
    expect_fault(check_signature(f, db_key().cert, &warnings), c.fault);
    if (c.warning)
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                              [&](const std::string &w) { return w.find(c.warning) != std::string::npos; }))
          << ::testing::PrintToString(warnings);
    else
      EXPECT_EQ(warnings, std::vector<std::string>{});
    // inspect's reading of the same table: no crash, and the signer where the firmware reads one.
    std::vector<std::string> faults;
    Signature_view const v = read_signature(f, faults);
    if (!c.fault) {
      EXPECT_EQ(v.signer, "CN = Test db key");
    }
  }
}
