// The loader's own MD5 against OpenSSL's, at every length around the padding's edges, at every
// alignment of the input, and over larger inputs.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>
#include <vector>

#include "md5.h"

namespace {

std::vector<uint8_t> openssl_md5(const uint8_t *data, size_t size)
{
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_TRUE(EVP_Digest(data, size, d, &len, EVP_md5(), nullptr));
  return std::vector<uint8_t>(d, d + len);
}

std::vector<uint8_t> own_md5(const uint8_t *data, size_t size)
{
  uint8_t d[md5_digest_size];
  md5(data, size, d);
  return std::vector<uint8_t>(d, d + sizeof d);
}

TEST(Md5, Equals_openssl_at_every_length_and_alignment)
{
  std::vector<uint8_t> bytes(4096 + 8);
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = uint8_t(i * 131 + (i >> 8) * 7 + 3);
  // Every length up to three blocks (the tail's 55/56 and 63/64 edges included), from every
  // alignment modulo 8, then lengths of whole pages.
  for (size_t align = 0; align < 8; ++align)
    for (size_t len = 0; len <= 192; ++len) {
      const uint8_t *p = bytes.data() + align;
      ASSERT_EQ(openssl_md5(p, len), own_md5(p, len)) << "length " << len << " at +" << align;
    }
  for (size_t len : {1000, 4095, 4096}) {
    EXPECT_EQ(openssl_md5(bytes.data(), len), own_md5(bytes.data(), len)) << len;
    EXPECT_EQ(openssl_md5(bytes.data() + 3, len), own_md5(bytes.data() + 3, len)) << len;
  }
  std::vector<uint8_t> big(5 << 20);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = uint8_t((i * 2654435761u) >> 13);
  EXPECT_EQ(openssl_md5(big.data(), big.size()), own_md5(big.data(), big.size()));
}

TEST(Md5, Known_digests)
{
  // RFC 1321's test suite (two of its strings).
  auto hex = [](std::vector<uint8_t> const &d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d)
      s += digits[b >> 4], s += digits[b & 15];
    return s;
  };
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", hex(own_md5(nullptr, 0)));
  const char abc[] = "abc";
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
            hex(own_md5(reinterpret_cast<const uint8_t *>(abc), 3)));
}

} // namespace
