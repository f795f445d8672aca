// MD5 after RFC 1321: 64-byte blocks of sixteen little-endian words, four rounds of sixteen
// steps, the length in bits behind a 0x80 byte and zero padding.
#include "md5.h"

#include <string.h>

namespace {

// Per step: the left rotation, and the sine-derived constant of RFC 1321.
constexpr uint8_t rotation[64] = {
  7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
  5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
  4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
  6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};
constexpr uint32_t sine[64] = {
  0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
  0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
  0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
  0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
  0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
  0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
  0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
  0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Module contents are bytes; reading them as words is allowed through this type.
typedef uint32_t __attribute__((may_alias)) Word;

struct State
{
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

uint32_t rotl(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

void block(State &s, const Word *w)
{
  uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    switch (i >> 4) {
    case 0: f = (b & c) | (~b & d); g = i; break;
    case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
    case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
    default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    uint32_t const t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + sine[i] + w[g], rotation[i]);
    a = t;
  }
  s.a += a, s.b += b, s.c += c, s.d += d;
}

// Sixteen little-endian words from bytes at any alignment (unaligned loads fault with the MMU
// off, so they are composed byte by byte).
void words_of(const uint8_t *p, uint32_t w[16])
{
  for (unsigned i = 0; i < 16; ++i, p += 4)
    w[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
  for (unsigned i = 0; i < 4; ++i, v >>= 8)
    p[i] = uint8_t(v);
}

} // namespace

void md5(const void *data, size_t size, uint8_t digest[md5_digest_size])
{
  State s;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  size_t left = size;
  uint32_t w[16];
  if (reinterpret_cast<uintptr_t>(p) % 4 == 0) {
    // Whole words straight from memory (both builds are little-endian).
    for (; left >= 64; left -= 64, p += 64)
      block(s, reinterpret_cast<const Word *>(p));
  } else {
    for (; left >= 64; left -= 64, p += 64) {
      words_of(p, w);
      block(s, w);
    }
  }

  // The tail, 0x80, zeros up to 56 bytes modulo 64, the length in bits.
  uint8_t last[128] = {};
  if (left)
    memcpy(last, p, left);
  last[left] = 0x80;
  size_t const tail = left < 56 ? 64 : 128;
  uint64_t const bits = uint64_t(size) << 3;
  for (unsigned i = 0; i < 8; ++i)
    last[tail - 8 + i] = uint8_t(bits >> (8 * i));
  for (size_t off = 0; off < tail; off += 64) {
    words_of(last + off, w);
    block(s, w);
  }

  put_le32(digest, s.a);
  put_le32(digest + 4, s.b);
  put_le32(digest + 8, s.c);
  put_le32(digest + 12, s.d);
}
