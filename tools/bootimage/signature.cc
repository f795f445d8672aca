// Authenticode signatures of the loader image.  The image digest is the one UEFI firmware
// computes: the headers without the checksum and the certificate table's directory entry, the
// sections in file order, then whatever follows them up to the certificate table.  The
// signature is a PKCS#7 SignedData whose content is an SpcIndirectDataContent carrying that
// digest; libcrypto encodes, signs, decodes and verifies it.
#include "signature.h"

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

// ---- The Authenticode content structures, as libcrypto templates.
//   SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                         messageDigest DigestInfo }
//   SpcAttributeTypeAndOptionalValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY OPTIONAL }
//   SpcPeImageData ::= SEQUENCE { flags BIT STRING, file [0] EXPLICIT SpcLink }
//   SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, ..., file [2] EXPLICIT SpcString }
//   SpcString ::= CHOICE { unicode [0] IMPLICIT BMPString, ascii [1] IMPLICIT IA5String }
struct Spc_string
{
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

using namespace authenticode;

namespace {

constexpr const char spc_indirect_data_oid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr const char spc_pe_image_data_oid[] = "1.3.6.1.4.1.311.2.1.15";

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

Bio memory_bio(const void *data, size_t size)
{
  return Bio(BIO_new_mem_buf(data, int(size)));
}

std::string bio_text(BIO *b)
{
  char *p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, size_t(n)) : std::string();
}

std::string name_text(const X509_NAME *n)
{
  Bio b(BIO_new(BIO_s_mem()));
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

// The security directory entry's file offset; 0 when the headers have no such entry.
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

struct Range
{
  uint64_t start, end;
};

// The byte ranges of [0, end) the digest covers, in the order they are hashed; bytes the
// digest leaves out besides the checksum and the directory entry are appended to gaps.
std::vector<Range> digest_ranges(const Pe_image &pe, uint64_t entry, uint64_t end, std::vector<Range> *gaps)
{
  uint64_t checksum = pe.opt_offset + opt_checksum;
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
  for (const Range &r : digest_ranges(pe, entry, end, gaps))
    if (r.end > r.start && (r.end > f.size() || !EVP_DigestUpdate(ctx.get(), &f[r.start], r.end - r.start)))
      throw Error("digest of [" + hex(r.start) + ", " + hex(r.end) + "): " + crypto_reason());
  std::vector<uint8_t> d(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (!EVP_DigestFinal_ex(ctx.get(), d.data(), &len))
    throw Error("digest: " + crypto_reason());
  d.resize(len);
  return d;
}

template <typename T> std::vector<uint8_t> der(const T *v, int (*i2d)(const T *, unsigned char **))
{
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
  if (ASN1_get_object(&p, &len, &tag, &cls, long(d.size())) & 0x80)
    throw Error("the signed content is not DER: " + crypto_reason());
  return size_t(p - d.data());
}

std::vector<uint8_t> indirect_data(const std::vector<uint8_t> &digest)
{
  Owned<Spc_pe_image_data, Spc_pe_image_data_free> pe_data(Spc_pe_image_data_new());
  // The file link Authenticode writers put in by convention: the text "<<<Obsolete>>>".
  static const char16_t obsolete[] = u"<<<Obsolete>>>";
  std::vector<uint8_t> bmp;
  for (const char16_t *c = obsolete; *c; ++c)
    bmp.push_back(uint8_t(*c >> 8)), bmp.push_back(uint8_t(*c));
  Spc_string *s = reinterpret_cast<Spc_string *>(ASN1_item_new(ASN1_ITEM_rptr(Spc_string)));
  s->type = 0;
  s->value.unicode = ASN1_BMPSTRING_new();
  ASN1_STRING_set(s->value.unicode, bmp.data(), int(bmp.size()));
  if (!pe_data->file)  // a field that is not optional comes allocated
    pe_data->file = reinterpret_cast<Spc_link *>(ASN1_item_new(ASN1_ITEM_rptr(Spc_link)));
  pe_data->file->type = 1;
  pe_data->file->value.file = s;
  std::vector<uint8_t> pe_der = der(pe_data.get(), i2d_Spc_pe_image_data);

  Idc idc(Spc_indirect_data_new());
  idc->data->type = OBJ_txt2obj(spc_pe_image_data_oid, 1);
  ASN1_STRING *seq = ASN1_STRING_new();
  ASN1_STRING_set(seq, pe_der.data(), int(pe_der.size()));
  idc->data->value = ASN1_TYPE_new();
  ASN1_TYPE_set(idc->data->value, V_ASN1_SEQUENCE, seq);
  X509_ALGOR *alg;
  ASN1_OCTET_STRING *dig;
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

void Signing_key_deleter::operator()(Signing_key *k) const { delete k; }

Signing_key_ptr load_signing_key(const std::string &key_file, const std::string &cert_file, const std::string &password)
{
  Signing_key_ptr k(new Signing_key);
  std::vector<uint8_t> key_pem = read_file(key_file), cert_pem = read_file(cert_file);
  Bio kb = memory_bio(key_pem.data(), key_pem.size()), cb = memory_bio(cert_pem.data(), cert_pem.size());
  k->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, const_cast<char *>(password.c_str())));
  if (!k->key)
    throw Error(key_file + ": cannot read the private key (PEM; wrong password?): " + crypto_reason());
  k->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!k->cert)
    throw Error(cert_file + ": cannot read the certificate (PEM): " + crypto_reason());
  if (X509_check_private_key(k->cert.get(), k->key.get()) != 1)
    throw Error(key_file + ": the key does not belong to the certificate " + cert_file);
  return k;
}

Cert_table find_cert_table(const std::vector<uint8_t> &f)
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
  if (size == 0 && offset == 0)
    return t;
  std::string where = "the certificate table [" + hex(offset) + ", +" + hex(size) + ")";
  uint64_t sections = sections_end(pe);
  if (offset < sections)
    t.fault = where + " overlaps the sections, which end at " + hex(sections);
  else if (offset % cert_align)
    t.fault = where + " does not start on an 8-byte boundary";
  else if (offset + size != f.size())
    t.fault = where + " does not end at the end of the file (" + hex(f.size()) + ")";
  else if (size < cert_header_size)
    t.fault = where + " is too small for a certificate entry";
  else
    t.offset = offset, t.size = size;
  if (!t.fault.empty())
    t.fault = "signature: " + t.fault;
  return t;
}

uint64_t unsigned_size(const std::vector<uint8_t> &f)
{
  Cert_table t = find_cert_table(f);
  return t.size ? t.offset : f.size();
}

std::vector<uint8_t> sign_image(const std::vector<uint8_t> &image, const Signing_key &key, time_t when)
{
  Pe_image pe = parse_pe(image, "image");
  Cert_table table = find_cert_table(image);
  if (!table.fault.empty())
    throw Error("image: " + table.fault);
  uint64_t entry = security_entry(image, pe);
  if (!entry)
    throw Error("image: the PE headers have no certificate table directory");
  uint64_t end = table.size ? table.offset : image.size();
  if (end % cert_align)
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

  uint64_t length = cert_header_size + blob.size();
  uint64_t padded = align_up(length, cert_align);
  if (end + padded > UINT32_MAX)
    throw Error("image: too large for the 32-bit certificate table offset");
  out.resize(end + padded, 0);
  put_le(out, end, 4, length);
  put_le(out, end + 4, 2, cert_revision);
  put_le(out, end + 6, 2, cert_type_pkcs_signed_data);
  memcpy(&out[end + cert_header_size], blob.data(), blob.size());
  put_le(out, entry, 4, end);
  put_le(out, entry + 4, 4, padded);
  return out;
}

namespace {

// The parts of a signature, read without trusting the table.
struct Parsed
{
  Cert_table table;
  P7 p7;
  std::vector<uint8_t> idc;  // the SpcIndirectDataContent's DER
  Idc content;
};

// False with the fault when there is no readable signature; true with nothing in faults for
// an unsigned image (table.size 0).
bool parse_signature(const std::vector<uint8_t> &f, Parsed &s, std::vector<std::string> &faults)
{
  s.table = find_cert_table(f);
  if (!s.table.fault.empty()) {
    faults.push_back(s.table.fault);
    return false;
  }
  if (!s.table.size)
    return true;
  uint64_t length, revision, type;
  get_le(f, s.table.offset, 4, length);
  get_le(f, s.table.offset + 4, 2, revision);
  get_le(f, s.table.offset + 6, 2, type);
  if (length < cert_header_size || length > s.table.size || revision != cert_revision ||
      type != cert_type_pkcs_signed_data) {
    faults.push_back("signature: the certificate entry at " + hex(s.table.offset) + " (length " + hex(length) +
                     ", revision " + hex(revision) + ", type " + hex(type) +
                     ") is not a PKCS#7 signature of revision 2.0 inside the table");
    return false;
  }
  const unsigned char *p = &f[s.table.offset + cert_header_size];
  s.p7.reset(d2i_PKCS7(nullptr, &p, long(length - cert_header_size)));
  if (!s.p7 || !PKCS7_type_is_signed(s.p7.get()) || !s.p7->d.sign->contents) {
    faults.push_back("signature: the certificate entry holds no PKCS#7 SignedData (" + crypto_reason() + ")");
    return false;
  }
  PKCS7 *c = s.p7->d.sign->contents;
  char oid[64] = "";
  OBJ_obj2txt(oid, sizeof oid, c->type, 1);
  if (strcmp(oid, spc_indirect_data_oid) != 0 || !c->d.other || c->d.other->type != V_ASN1_SEQUENCE) {
    faults.push_back(std::string("signature: the signed content is of type ") + oid +
                     ", not an Authenticode image digest (" + spc_indirect_data_oid + ")");
    return false;
  }
  ASN1_STRING *seq = c->d.other->value.sequence;
  s.idc.assign(seq->data, seq->data + seq->length);
  const unsigned char *q = s.idc.data();
  s.content.reset(d2i_Spc_indirect_data(nullptr, &q, long(s.idc.size())));
  if (!s.content) {
    faults.push_back("signature: the image digest record cannot be read (" + crypto_reason() + ")");
    return false;
  }
  return true;
}

X509 *signer_of(PKCS7 *p7)
{
  STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
  X509 *x = signers && sk_X509_num(signers) > 0 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  ERR_clear_error();
  return x;
}

} // namespace

Signature_view read_signature(const std::vector<uint8_t> &f, std::vector<std::string> &faults)
{
  Signature_view v;
  Parsed s;
  if (!parse_signature(f, s, faults) || !s.table.size)
    return v;
  v.present = true;
  v.table_offset = s.table.offset;
  v.table_size = s.table.size;
  const X509_ALGOR *alg;
  const ASN1_OCTET_STRING *dig;
  X509_SIG_get0(s.content->digest, &alg, &dig);
  v.digest_algorithm = OBJ_nid2sn(OBJ_obj2nid(alg->algorithm));
  if (X509 *signer = signer_of(s.p7.get())) {
    v.signer = name_text(X509_get_subject_name(signer));
    v.issuer = name_text(X509_get_issuer_name(signer));
  }
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(s.p7.get());
  if (infos && sk_PKCS7_SIGNER_INFO_num(infos) > 0)
    if (ASN1_TYPE *t = PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(infos, 0), NID_pkcs9_signingTime)) {
      Bio b(BIO_new(BIO_s_mem()));
      if ((t->type == V_ASN1_UTCTIME || t->type == V_ASN1_GENERALIZEDTIME) &&
          ASN1_TIME_print_ex(b.get(), t->value.utctime, ASN1_DTFLGS_ISO8601))
        v.signing_time = bio_text(b.get());
    }
  return v;
}

std::vector<std::string> check_signature(const std::vector<uint8_t> &f, const std::string &cert_file)
{
  std::vector<std::string> faults;
  Parsed s;
  if (!parse_signature(f, s, faults))
    return faults;
  if (!s.table.size) {
    if (!cert_file.empty())
      faults.push_back("signature: the image is not signed (its security directory names no certificate table)");
    return faults;
  }
  Pe_image pe = parse_pe(f, "PE headers");
  const X509_ALGOR *alg;
  const ASN1_OCTET_STRING *dig;
  X509_SIG_get0(s.content->digest, &alg, &dig);
  const EVP_MD *md = EVP_get_digestbyobj(alg->algorithm);
  std::vector<Range> gaps;
  if (!md)
    faults.push_back("signature: the image digest's algorithm is unknown");
  else {
    std::vector<uint8_t> d = image_digest(f, pe, security_entry(f, pe), s.table.offset, md, &gaps);
    std::vector<uint8_t> signed_d(dig->data, dig->data + dig->length);
    if (d != signed_d)
      faults.push_back(std::string("signature: the image's ") + EVP_MD_get0_name(md) + " digest is " +
                       hex_bytes(d.data(), d.size()) + ", the signature's " +
                       hex_bytes(signed_d.data(), signed_d.size()) + ": the image changed after it was signed");
  }
  for (const Range &g : gaps)
    faults.push_back("signature: the digest leaves out [" + hex(g.start) + ", " + hex(g.end) +
                     "), which the signature does not cover");

  size_t skip = der_header_size(s.idc);
  Bio content = memory_bio(s.idc.data() + skip, s.idc.size() - skip);
  if (PKCS7_verify(s.p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
    faults.push_back("signature: the PKCS#7 signature does not match what it signs (" + crypto_reason() + ")");
  if (cert_file.empty())
    return faults;

  std::vector<uint8_t> pem = read_file(cert_file);
  Bio pb = memory_bio(pem.data(), pem.size());
  Cert trusted(PEM_read_bio_X509(pb.get(), nullptr, nullptr, nullptr));
  if (!trusted)
    throw Error(cert_file + ": cannot read the certificate (PEM): " + crypto_reason());
  X509 *signer = signer_of(s.p7.get());
  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  X509_STORE_add_cert(store.get(), trusted.get());
  // As the firmware checks db: the given certificate is trusted as it is (it need not be a
  // root), and there is no clock to hold validity dates against.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  if (!signer)
    faults.push_back("signature: the signing certificate is not in the signature");
  else if (!X509_STORE_CTX_init(ctx.get(), store.get(), signer, s.p7->d.sign->cert) || X509_verify_cert(ctx.get()) != 1)
    faults.push_back("signature: signed by " + name_text(X509_get_subject_name(signer)) + ", which " + cert_file +
                     " does not vouch for (" + X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())) + ")");
  ERR_clear_error();
  return faults;
}

} // namespace bootimage
