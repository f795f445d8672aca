// Authenticode signatures of the loader image.  The image digest is the one UEFI firmware
// computes: the headers without the checksum and the certificate table's directory entry, the
// sections in file order, then whatever follows them up to the certificate table.  The
// signature is a PKCS#7 SignedData whose content is an SpcIndirectDataContent carrying that
// digest; libcrypto encodes, signs, decodes and verifies it.
#include "signature.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

#include <openssl/asn1t.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "bytes.h"
#include "cert_table.h"

// ---- The Authenticode content structures, as libcrypto templates.
//   SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                         messageDigest DigestInfo }
//   SpcAttributeTypeAndOptionalValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY OPTIONAL }
//   SpcPeImageData ::= SEQUENCE { flags BIT STRING, file [0] EXPLICIT SpcLink }
//   SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, ..., file [2] EXPLICIT SpcString }
//   SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
struct Spc_string
{
  // The selector libcrypto keeps for a CHOICE: the index of the chosen alternative in the template
  // below, which says which union member is valid.
  int type;
  union {
    ASN1_BMPSTRING *unicode;
    ASN1_IA5STRING *ascii;
  } value;
};
ASN1_CHOICE(Spc_string) = {
  ASN1_IMP(Spc_string, value.unicode, ASN1_BMPSTRING, 0),
  ASN1_IMP(Spc_string, value.ascii, ASN1_IA5STRING, 1),
} ASN1_CHOICE_END(Spc_string)

struct Spc_link
{
  // An index into the template again, not the ASN.1 tag: file is 1 here although it is tagged [2].
  int type;
  union {
    ASN1_IA5STRING *url;
    Spc_string *file;
  } value;
};
ASN1_CHOICE(Spc_link) = {
  ASN1_IMP(Spc_link, value.url, ASN1_IA5STRING, 0),
  ASN1_EXP(Spc_link, value.file, Spc_string, 2),
} ASN1_CHOICE_END(Spc_link)

struct Spc_pe_image_data
{
  ASN1_BIT_STRING *flags;
  Spc_link *file;
};
ASN1_SEQUENCE(Spc_pe_image_data) = {
  ASN1_SIMPLE(Spc_pe_image_data, flags, ASN1_BIT_STRING),
  ASN1_EXP(Spc_pe_image_data, file, Spc_link, 0),
} ASN1_SEQUENCE_END(Spc_pe_image_data)
DECLARE_ASN1_FUNCTIONS(Spc_pe_image_data)
IMPLEMENT_ASN1_FUNCTIONS(Spc_pe_image_data)

struct Spc_attribute
{
  ASN1_OBJECT *type;
  ASN1_TYPE *value;
};
ASN1_SEQUENCE(Spc_attribute) = {
  ASN1_SIMPLE(Spc_attribute, type, ASN1_OBJECT),
  ASN1_OPT(Spc_attribute, value, ASN1_ANY),
} ASN1_SEQUENCE_END(Spc_attribute)

struct Spc_indirect_data
{
  Spc_attribute *data;
  X509_SIG *digest;  // DigestInfo: algorithm and digest
};
ASN1_SEQUENCE(Spc_indirect_data) = {
  ASN1_SIMPLE(Spc_indirect_data, data, Spc_attribute),
  ASN1_SIMPLE(Spc_indirect_data, digest, X509_SIG),
} ASN1_SEQUENCE_END(Spc_indirect_data)
DECLARE_ASN1_FUNCTIONS(Spc_indirect_data)
IMPLEMENT_ASN1_FUNCTIONS(Spc_indirect_data)

namespace bootimage {

namespace {

constexpr uint32_t dir_entry_size = 8;  // the security directory entry, outside the digest too
// Kept as dotted text: OBJ_txt2obj turns it into an object when signing, and the reader compares
// it with the numeric form OBJ_obj2txt prints.
constexpr const char spc_indirect_data_oid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr const char spc_pe_image_data_oid[] = "1.3.6.1.4.1.311.2.1.15";

// The free function is a template argument, so the deleter holds no state and unique_ptr needs no
// function pointer at run time.
template <typename T, void (*F)(T *)> struct Free
{
  void operator()(T *p) const { F(p); }
};
template <typename T, void (*F)(T *)> using Owned = std::unique_ptr<T, Free<T, F>>;
using Bio = Owned<BIO, BIO_free_all>;
using P7 = Owned<PKCS7, PKCS7_free>;
using Idc = Owned<Spc_indirect_data, Spc_indirect_data_free>;
using Cert = Owned<X509, X509_free>;

// libcrypto's reasons, oldest first, emptying its queue.
std::string crypto_reason()
{
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += (out.empty() ? "" : "; ") + std::string(buf);
  }
  return out.empty() ? "no reason given" : out;
}

// The BIO reads the caller's bytes without copying them, so the buffer has to outlive it.
Bio memory_bio(const void *data, size_t size)
{
  return Bio(BIO_new_mem_buf(data, int(size)));
}

std::string bio_text(BIO *b)
{
  char *p = nullptr;
  // p points into the BIO's own buffer, which has no terminating zero; hence the copy by length,
  // made while the BIO still exists.
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, size_t(n)) : std::string();
}

std::string name_text(const X509_NAME *n)
{
  Bio b(BIO_new(BIO_s_mem()));
  // Without the ESC_MSB flag, characters beyond ASCII come out as UTF-8 rather than as backslash
  // escapes.
  X509_NAME_print_ex(b.get(), n, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  return bio_text(b.get());
}

std::string hex_bytes(const uint8_t *p, size_t n)
{
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Half open: start is included, end is not, so the length is end - start.
struct Range
{
  uint64_t start, end;
};

// The byte ranges of [0, end) the digest covers, in the order they are hashed; bytes the
// digest leaves out besides the checksum and the directory entry are appended to gaps.
std::vector<Range> digest_ranges(const Pe_image &pe, uint64_t entry, uint64_t end, std::vector<Range> *gaps)
{
  uint64_t checksum = pe_checksum_offset(pe);  // outside the digest
  std::vector<Range> r = {{0, checksum}, {checksum + 4, entry}, {entry + dir_entry_size, pe.size_of_headers}};
  std::vector<const Pe_section *> by_offset;
  for (const Pe_section &s : pe.sections)
    if (s.raw_size)
      by_offset.push_back(&s);
  std::stable_sort(by_offset.begin(), by_offset.end(),
                   [](auto a, auto b) { return a->raw_pointer < b->raw_pointer; });
  uint64_t hashed = pe.size_of_headers, at = pe.size_of_headers;
  for (const Pe_section *s : by_offset) {
    if (gaps && s->raw_pointer > at)
      gaps->push_back({at, s->raw_pointer});
    r.push_back({s->raw_pointer, uint64_t(s->raw_pointer) + s->raw_size});
    hashed += s->raw_size;
    at = std::max(at, uint64_t(s->raw_pointer) + s->raw_size);
  }
  if (end > hashed)
    r.push_back({hashed, end});
  else if (gaps && end > at)
    gaps->push_back({at, end});
  return r;
}

std::vector<uint8_t> image_digest(const std::vector<uint8_t> &f, const Pe_image &pe, uint64_t entry, uint64_t end,
                                  const EVP_MD *md, std::vector<Range> *gaps = nullptr)
{
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr))
    throw Error("digest: " + crypto_reason());
  // Empty or reversed ranges are skipped. The bound is tested before the update, so a section that
  // claims bytes past the end of the file throws instead of being read.
  for (const Range &r : digest_ranges(pe, entry, end, gaps))
    if (r.end > r.start && (r.end > f.size() || !EVP_DigestUpdate(ctx.get(), &f[r.start], r.end - r.start)))
      throw Error("digest of [" + hex(r.start) + ", " + hex(r.end) + "): " + crypto_reason());
  // Room for the longest digest libcrypto has; the final call reports the real length, 32 for
  // SHA-256, and the vector is cut to it.
  std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), d.data(), &len))
    throw Error("digest: " + crypto_reason());
  d.resize(len);
  return d;
}

template <typename T> std::vector<uint8_t> der(const T *v, int (*i2d)(const T *, unsigned char **))
{
  // The first call, without a buffer, just measures; the second writes. i2d moves the pointer it
  // is given past the output, which is why it gets the copy p.
  int n = i2d(v, nullptr);
  if (n <= 0)
    throw Error("encoding the signature: " + crypto_reason());
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char *p = out.data();
  i2d(v, &p);
  return out;
}

// Offset of a DER value's contents behind its tag and length: what the messageDigest
// attribute of an Authenticode signature covers.
size_t der_header_size(const std::vector<uint8_t> &d)
{
  const unsigned char *p = d.data();
  long len;
  int tag, cls;
  // Moves p past the tag and length; bit 0x80 of the result marks an error. A content of up to 127
  // bytes has a header of 2 bytes (30 41), one of 128 to 255 bytes has 3 (30 81 90).
  if (ASN1_get_object(&p, &len, &tag, &cls, long(d.size())) & 0x80)
    throw Error("the signed content is not DER: " + crypto_reason());
  return size_t(p - d.data());
}

// Builds the signed content from the inside out: the link text, the SpcPeImageData around it, then
// the outer record with the digest. The algorithm written is fixed, so digest must be a SHA-256
// one.
std::vector<uint8_t> indirect_data(const std::vector<uint8_t> &digest)
{
  Owned<Spc_pe_image_data, Spc_pe_image_data_free> pe_data(Spc_pe_image_data_new());
  // The file link Authenticode writers put in by convention: the text "<<<Obsolete>>>".
  static const char16_t obsolete[] = u"<<<Obsolete>>>";
  std::vector<uint8_t> bmp;
  // BMPString is big-endian UTF-16, so '<' becomes 00 3c; the 14 characters make 28 bytes, without
  // the terminating zero.
  for (const char16_t *c = obsolete; *c; ++c)
    bmp.push_back(uint8_t(*c >> 8)), bmp.push_back(uint8_t(*c));
  Spc_string *s = reinterpret_cast<Spc_string *>(ASN1_item_new(ASN1_ITEM_rptr(Spc_string)));
  s->type = 0;
  s->value.unicode = ASN1_BMPSTRING_new();
  ASN1_STRING_set(s->value.unicode, bmp.data(), int(bmp.size()));
  if (!pe_data->file)  // a field that is not optional comes allocated
    pe_data->file = reinterpret_cast<Spc_link *>(ASN1_item_new(ASN1_ITEM_rptr(Spc_link)));
  pe_data->file->type = 1;
  // From here pe_data owns s and frees it with the rest.
  pe_data->file->value.file = s;
  std::vector<uint8_t> pe_der = der(pe_data.get(), i2d_Spc_pe_image_data);

  Idc idc(Spc_indirect_data_new());
  idc->data->type = OBJ_txt2obj(spc_pe_image_data_oid, 1);
  // An ANY value of type SEQUENCE holds the complete encoding, tag and length included, so the DER
  // goes in unchanged. ASN1_TYPE_set takes over seq.
  ASN1_STRING *seq = ASN1_STRING_new();
  ASN1_STRING_set(seq, pe_der.data(), int(pe_der.size()));
  idc->data->value = ASN1_TYPE_new();
  ASN1_TYPE_set(idc->data->value, V_ASN1_SEQUENCE, seq);
  X509_ALGOR *alg;
  ASN1_OCTET_STRING *dig;
  // alg and dig point into idc->digest: they are filled in place and must not be freed here.
  X509_SIG_getm(idc->digest, &alg, &dig);
  X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(dig, digest.data(), int(digest.size()));
  return der(idc.get(), i2d_Spc_indirect_data);
}

} // namespace

struct Signing_key
{
  Owned<EVP_PKEY, EVP_PKEY_free> key;
  Cert cert;
};

// Defined in this file because delete needs the complete type, which callers of the header do not
// have.
void Signing_key_deleter::operator()(Signing_key *k) const { delete k; }

Signing_key_ptr load_signing_key(const std::string &key_file, const std::string &cert_file, const std::string &password)
{
  Signing_key_ptr k(new Signing_key);
  // The two vectors are declared before the BIOs that read them and are therefore destroyed after
  // them.
  std::vector<uint8_t> key_pem = read_file(key_file), cert_pem = read_file(cert_file);
  Bio kb = memory_bio(key_pem.data(), key_pem.size()), cb = memory_bio(cert_pem.data(), cert_pem.size());
  // Without a callback, libcrypto takes the last argument as the passphrase itself, a C string,
  // and so does not ask for one at the terminal.
  k->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char *>(password.c_str())));
  if (!k->key)
    throw Error(key_file + ": cannot read the private key (PEM; wrong password?): " + crypto_reason());
  k->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!k->cert)
    throw Error(cert_file + ": cannot read the certificate (PEM): " + crypto_reason());
  // Without this test a mismatched pair would go unnoticed until someone verified the signed image
  // against the certificate.
  if (X509_check_private_key(k->cert.get(), k->key.get()) != 1)
    throw Error(key_file + ": the key does not belong to the certificate " + cert_file);
  return k;
}

std::vector<uint8_t> sign_image(const std::vector<uint8_t> &image, const Signing_key &key, time_t when)
{
  Pe_image pe = parse_pe(image, "image");
  Cert_table table = read_cert_table(image);
  if (!table.fault.empty())
    throw Error("image: " + table.fault);
  uint64_t entry = security_directory(image);
  if (!entry)
    throw Error("image: the PE headers have no certificate table directory");
  uint64_t end = table.size ? table.offset : image.size();
  if (end % win_cert::align)
    throw Error("image: its size " + hex(end) + " is not a multiple of 8, so the certificate table "
                "cannot follow the last section directly");
  std::vector<uint8_t> out(image.begin(), image.begin() + end);
  put_le(out, entry, 8, 0);
  std::vector<uint8_t> idc = indirect_data(image_digest(out, pe, entry, end, EVP_sha256()));

  P7 p7(PKCS7_new());
  PKCS7_SIGNER_INFO *si;
  Owned<ASN1_TIME, ASN1_TIME_free> signing_time(ASN1_TIME_set(nullptr, when));
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !signing_time ||
      !(si = PKCS7_add_signature(p7.get(), key.cert.get(), key.key.get(), EVP_sha256())) ||
      !PKCS7_add_certificate(p7.get(), key.cert.get()) ||
      !PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj(spc_indirect_data_oid, 1)) ||
      !PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, signing_time->type, signing_time.get()))
    throw Error("signing: " + crypto_reason());
  signing_time.release();  // the attribute owns it now
  // The messageDigest attribute covers the SpcIndirectDataContent's contents, without the
  // SEQUENCE's tag and length; the content itself is put in afterwards as a value of its own
  // type rather than as the octet string of ordinary PKCS#7 data.
  size_t skip = der_header_size(idc);
  if (!PKCS7_content_new(p7.get(), NID_pkcs7_data))
    throw Error("signing: " + crypto_reason());
  {
    Bio b(PKCS7_dataInit(p7.get(), nullptr));
    if (!b || BIO_write(b.get(), idc.data() + skip, int(idc.size() - skip)) != int(idc.size() - skip) ||
        !PKCS7_dataFinal(p7.get(), b.get()))
      throw Error("signing: " + crypto_reason());
  }
  PKCS7 *content = PKCS7_new();
  ASN1_STRING *seq = ASN1_STRING_new();
  content->type = OBJ_txt2obj(spc_indirect_data_oid, 1);
  content->d.other = ASN1_TYPE_new();
  ASN1_STRING_set(seq, idc.data(), int(idc.size()));
  ASN1_TYPE_set(content->d.other, V_ASN1_SEQUENCE, seq);
  if (!PKCS7_set_content(p7.get(), content))
    throw Error("signing: " + crypto_reason());
  std::vector<uint8_t> blob = der(p7.get(), i2d_PKCS7);

  uint64_t length = win_cert::header_size + blob.size();
  uint64_t padded = align_up(length, win_cert::align);
  if (end + padded > UINT32_MAX)
    throw Error("image: too large for the 32-bit certificate table offset");
  out.resize(end + padded, 0);
  put_le(out, end, 4, length);
  put_le(out, end + 4, 2, win_cert::revision_2_0);
  put_le(out, end + 6, 2, win_cert::type_pkcs_signed_data);
  memcpy(&out[end + win_cert::header_size], blob.data(), blob.size());
  put_le(out, entry, 4, end);
  put_le(out, entry + 4, 4, padded);
  // Outside the signed digest, over the whole signed file: written last.
  put_le(out, pe_checksum_offset(pe), 4, pe_checksum(out, pe));
  return out;
}

namespace {

// The image digest algorithms the firmware knows, by the object identifier's contents (DER,
// without tag and length).  It finds the one a signature uses at a fixed place, 32 bytes into
// the PKCS#7 blob: the first of the SignedData's digestAlgorithms, where it lies when the outer
// SEQUENCE, the [0] wrapper and the SignedData have two-byte lengths.
struct Digest_oid
{
  int nid;
  std::vector<uint8_t> oid;
};
const Digest_oid digest_oids[] = {
  {NID_sha1, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
  {NID_sha256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
  {NID_sha384, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
  {NID_sha512, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};
constexpr size_t digest_oid_at = 32;
constexpr uint8_t two_byte_length = 0x82;  // DER long form, two length bytes

// One signature entry's PKCS#7 blob as the firmware takes it before it asks who signed: the
// digest algorithm at its fixed place, the SignedData of Authenticode content, and that
// content's bytes (what the signature covers) ending in the image digest.
struct Blob
{
  uint64_t entry;               // file offset of the entry
  const EVP_MD *md = nullptr;
  int nid = 0;
  P7 p7;
  std::vector<uint8_t> content;  // the SpcIndirectDataContent's contents, behind its tag and length
  std::vector<uint8_t> digest;   // the content's last bytes, as long as md's digest
};

// Empty when the firmware takes the blob [p, p + n) as a signature; else why not.
std::string read_blob(const uint8_t *p, uint64_t n, Blob &b)
{
  if (n < 2 || (p[1] & two_byte_length) != two_byte_length)
    return n < 2 ? std::string("the signature is ") + std::to_string(n) + " bytes long"
                 : std::string("the PKCS#7 blob's outer SEQUENCE has ") +
                       (p[1] == 0x80 ? "an indefinite length" : "the length byte " + hex(p[1])) +
                       "; the firmware finds the digest algorithm only behind a two-byte length (0x82)";
  for (const Digest_oid &d : digest_oids) {
    if (n < digest_oid_at + d.oid.size())
      return "the PKCS#7 blob of " + std::to_string(n) + " bytes ends before its digest algorithm";
    if (memcmp(p + digest_oid_at, d.oid.data(), d.oid.size()) == 0) {
      b.nid = d.nid;
      break;
    }
  }
  if (!b.nid || !(b.md = EVP_get_digestbynid(b.nid)))
    return "the PKCS#7 blob names no digest algorithm the firmware knows (SHA-1, SHA-256, SHA-384, SHA-512) "
           "at its offset 32";
  const unsigned char *q = p;
  b.p7.reset(d2i_PKCS7(nullptr, &q, long(std::min<uint64_t>(n, LONG_MAX))));
  if (!b.p7)
    return "the certificate entry holds no PKCS#7 SignedData (" + crypto_reason() + ")";
  PKCS7 *const p7 = b.p7.get();
  if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents || !p7->d.sign->contents->d.ptr)
    return "the certificate entry holds no PKCS#7 SignedData with its content";
  PKCS7 *const c = p7->d.sign->contents;
  char oid[64] = "";
  OBJ_obj2txt(oid, sizeof oid, c->type, 1);
  if (strcmp(oid, spc_indirect_data_oid) != 0)
    return std::string("the signed content is of type ") + oid + ", not an Authenticode image digest (" +
           spc_indirect_data_oid + ")";
  if (c->d.other->type != V_ASN1_SEQUENCE || !c->d.other->value.sequence)
    return "the Authenticode image digest is no SEQUENCE";
  const ASN1_STRING *seq = c->d.other->value.sequence;
  const uint8_t *v = seq->data;
  size_t const len = size_t(std::max(seq->length, 0));
  // The content's length as the firmware reads it: the short form, or a long form of one or two
  // bytes (it tests the length byte's bits, so 0x83 reads as one byte).
  size_t head = 0, size = 0;
  if (len >= 2 && !(v[1] & 0x80))
    head = 2, size = v[1] & 0x7f;
  else if (len >= 3 && (v[1] & 0x81) == 0x81)
    head = 3, size = v[2];
  else if (len >= 4 && (v[1] & 0x82) == 0x82)
    head = 4, size = size_t(v[2]) << 8 | v[3];
  else
    return "the Authenticode image digest's length is in a form the firmware does not read";
  if (head + size > len)
    return "the Authenticode image digest's length " + std::to_string(size) + " runs past its " +
           std::to_string(len - head) + " bytes";
  size_t const digest_size = size_t(EVP_MD_get_size(b.md));
  if (size < digest_size)
    return "the Authenticode image digest is shorter than a digest";
  b.content.assign(v + head, v + head + size);
  b.digest.assign(b.content.end() - digest_size, b.content.end());
  return "";
}

// The signatures the firmware would check, in table order; each entry it cannot take as one
// gives its reason in unread ("the entry at X: why").
std::vector<Blob> read_blobs(const std::vector<uint8_t> &f, const Cert_table &t, std::vector<std::string> &unread)
{
  std::vector<Blob> blobs;
  for (const Cert_entry &e : t.entries) {
    if (!e.signature)
      continue;
    Blob b;
    b.entry = e.offset;
    std::string const why = read_blob(&f[e.blob], e.blob_size, b);
    if (why.empty())
      blobs.push_back(std::move(b));
    else
      unread.push_back("the entry at " + hex(e.offset) + ": " + why);
  }
  return blobs;
}

X509 *signer_of(PKCS7 *p7)
{
  // The stack is new but the certificates in it belong to p7: the stack alone is freed, and the
  // result is valid as long as p7 is.
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509 *x = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  // A failed lookup leaves entries in libcrypto's queue, which the next crypto_reason would report
  // as its own.
  ERR_clear_error();
  return x;
}

// The faults of one signature the firmware takes: its digest is not the image's, it does not
// match what it signs, or (with trusted) trusted does not vouch for its signer.
std::vector<std::string> blob_faults(const std::vector<uint8_t> &f, const Pe_image &pe, const Cert_table &t,
                                     Blob &b, X509 *trusted, const std::string &cert_file)
{
  std::vector<std::string> faults;
  std::vector<uint8_t> const d = image_digest(f, pe, security_directory(f), t.offset, b.md);
  if (d != b.digest)
    faults.push_back(std::string("the image's ") + EVP_MD_get0_name(b.md) + " digest is " +
                     hex_bytes(d.data(), d.size()) + ", the signature's " + hex_bytes(b.digest.data(), b.digest.size()) +
                     ": the image changed after it was signed");
  Bio content = memory_bio(b.content.data(), b.content.size());
  if (PKCS7_verify(b.p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
    faults.push_back("the PKCS#7 signature does not match what it signs (" + crypto_reason() + ")");
  ERR_clear_error();
  if (!trusted)
    return faults;
  X509 *signer = signer_of(b.p7.get());
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), trusted);
  // As the firmware checks db: the given certificate is trusted as it is (it need not be a
  // root), and there is no clock to hold validity dates against.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  if (!signer)
    faults.push_back("the signing certificate is not in the signature");
  else if (!X509_STORE_CTX_init(ctx.get(), store.get(), signer, b.p7->d.sign->cert) ||
           X509_verify_cert(ctx.get()) != 1)
    faults.push_back("signed by " + name_text(X509_get_subject_name(signer)) + ", which " + cert_file +
                     " does not vouch for (" + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())) + ")");
  ERR_clear_error();
  return faults;
}

std::string signature_text(const std::string &s) { return "signature: " + s; }

} // namespace

Signature_view read_signature(const std::vector<uint8_t> &f, std::vector<std::string> &faults)
{
  Signature_view v;
  Cert_table const t = read_cert_table(f);
  if (!t.fault.empty())
    faults.push_back(t.fault);
  if (!t.size)
    return v;
  if (!t.refusal.empty())
    faults.push_back(signature_text(t.refusal));
  std::vector<std::string> unread;
  std::vector<Blob> blobs = read_blobs(f, t, unread);
  for (const std::string &u : unread)
    faults.push_back(signature_text(u));
  if (blobs.empty())
    return v;
  Blob &b = blobs.front();
  v.present = true;
  v.table_offset = t.offset;
  v.table_size = t.size;
  v.digest_algorithm = OBJ_nid2sn(b.nid);
  if (X509 *signer = signer_of(b.p7.get())) {
    v.signer = name_text(X509_get_subject_name(signer));
    v.issuer = name_text(X509_get_issuer_name(signer));
  }
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(b.p7.get());
  if (infos && sk_PKCS7_SIGNER_INFO_num(infos) > 0)
    if (ASN1_TYPE *a = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(infos, 0), NID_pkcs9_signingTime)) {
      Bio bio(BIO_new(BIO_s_mem()));
      if ((a->type == V_ASN1_UTCTIME || a->type == V_ASN1_GENERALIZEDTIME) &&
          ASN1_TIME_print_ex(bio.get(), a->value.utctime, ASN1_DTFLGS_ISO8601))
        v.signing_time = bio_text(bio.get());
    }
  ERR_clear_error();
  return v;
}

std::vector<std::string> check_signature(const std::vector<uint8_t> &f, const std::string &cert_file,
                                         std::vector<std::string> *warnings)
{
  std::vector<std::string> faults, notes;
  Cert_table const t = read_cert_table(f);
  if (!t.fault.empty())
    return {t.fault};
  if (!t.size) {
    if (!cert_file.empty())
      faults.push_back(signature_text("the image is not signed (its security directory names no certificate table)"));
    return faults;
  }
  for (const std::string &w : t.warnings)
    notes.push_back(signature_text(w));
  if (!t.refusal.empty())
    faults.push_back(signature_text(t.refusal));

  Cert trusted;
  if (!cert_file.empty()) {
    std::vector<uint8_t> pem = read_file(cert_file);
    Bio pb = memory_bio(pem.data(), pem.size());
    trusted.reset(PEM_read_bio_X509(pb.get(), nullptr, nullptr, nullptr));
    if (!trusted)
      throw Error(cert_file + ": cannot read the certificate (PEM): " + crypto_reason());
  }
  Pe_image const pe = parse_pe(f, "PE headers");
  std::vector<Range> gaps;
  image_digest(f, pe, security_directory(f), t.offset, EVP_sha256(), &gaps);
  for (const Range &g : gaps)
    faults.push_back(signature_text("the digest leaves out [" + hex(g.start) + ", " + hex(g.end) +
                                    "), which the signature does not cover"));

  // The firmware starts the image when one signature it reads is sound and vouched for; what
  // is wrong with the others is then no fault, but worth a line.
  std::vector<std::string> unread, failed;
  std::vector<Blob> blobs = read_blobs(f, t, unread);
  bool one_sound = false;
  for (Blob &b : blobs) {
    std::vector<std::string> const why = blob_faults(f, pe, t, b, trusted.get(), cert_file);
    one_sound |= why.empty();
    for (const std::string &w : why)
      failed.push_back(blobs.size() + unread.size() > 1 ? "the entry at " + hex(b.entry) + ": " + w : w);
  }
  if (blobs.empty() && unread.empty() && t.refusal.empty())
    faults.push_back(signature_text("the certificate table holds no signature (no PKCS#7 entry); the firmware "
                                    "finds nothing to check and refuses the image"));
  for (std::vector<std::string> *list : {&unread, &failed})
    for (const std::string &w : *list)
      (one_sound ? notes : faults).push_back(signature_text(w));
  if (warnings)
    for (std::string &n : notes)
      warnings->push_back(std::move(n));
  return faults;
}

} // namespace bootimage
