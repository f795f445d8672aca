// MD5 after RFC 1321: 64-byte blocks of sixteen little-endian words, four rounds of sixteen
// steps, the length in bits behind a 0x80 byte and zero padding.
#include "md5.h"

#include <string.h>

#include "le_bytes.h"

namespace {

// Module contents are bytes; reading them as words is allowed through this type.
typedef uint32_t __attribute__((may_alias)) Word;

struct State
{
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

uint32_t rotl(uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The four rounds' functions.
uint32_t round_f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
uint32_t round_g(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
uint32_t round_h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
uint32_t round_i(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + fn(b, c, d) + word + constant) <<< rotation).
template <typename Fn>
void step(Fn fn, uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t word, uint32_t constant,
          unsigned rotation)
{
  a = b + rotl(a + fn(b, c, d) + word + constant, rotation);
}

// The 64 steps of one block, written out (the word order, the constants and the rotations of
// RFC 1321), so that every index and rotation is a constant of the code.
void block(State &s, const Word *w)
{
  uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
  step(round_f, a, b, c, d, w[ 0], 0xd76aa478,  7);
  step(round_f, d, a, b, c, w[ 1], 0xe8c7b756, 12);
  step(round_f, c, d, a, b, w[ 2], 0x242070db, 17);
  step(round_f, b, c, d, a, w[ 3], 0xc1bdceee, 22);
  step(round_f, a, b, c, d, w[ 4], 0xf57c0faf,  7);
  step(round_f, d, a, b, c, w[ 5], 0x4787c62a, 12);
  step(round_f, c, d, a, b, w[ 6], 0xa8304613, 17);
  step(round_f, b, c, d, a, w[ 7], 0xfd469501, 22);
  step(round_f, a, b, c, d, w[ 8], 0x698098d8,  7);
  step(round_f, d, a, b, c, w[ 9], 0x8b44f7af, 12);
  step(round_f, c, d, a, b, w[10], 0xffff5bb1, 17);
  step(round_f, b, c, d, a, w[11], 0x895cd7be, 22);
  step(round_f, a, b, c, d, w[12], 0x6b901122,  7);
  step(round_f, d, a, b, c, w[13], 0xfd987193, 12);
  step(round_f, c, d, a, b, w[14], 0xa679438e, 17);
  step(round_f, b, c, d, a, w[15], 0x49b40821, 22);

  step(round_g, a, b, c, d, w[ 1], 0xf61e2562,  5);
  step(round_g, d, a, b, c, w[ 6], 0xc040b340,  9);
  step(round_g, c, d, a, b, w[11], 0x265e5a51, 14);
  step(round_g, b, c, d, a, w[ 0], 0xe9b6c7aa, 20);
  step(round_g, a, b, c, d, w[ 5], 0xd62f105d,  5);
  step(round_g, d, a, b, c, w[10], 0x02441453,  9);
  step(round_g, c, d, a, b, w[15], 0xd8a1e681, 14);
  step(round_g, b, c, d, a, w[ 4], 0xe7d3fbc8, 20);
  step(round_g, a, b, c, d, w[ 9], 0x21e1cde6,  5);
  step(round_g, d, a, b, c, w[14], 0xc33707d6,  9);
  step(round_g, c, d, a, b, w[ 3], 0xf4d50d87, 14);
  step(round_g, b, c, d, a, w[ 8], 0x455a14ed, 20);
  step(round_g, a, b, c, d, w[13], 0xa9e3e905,  5);
  step(round_g, d, a, b, c, w[ 2], 0xfcefa3f8,  9);
  step(round_g, c, d, a, b, w[ 7], 0x676f02d9, 14);
  step(round_g, b, c, d, a, w[12], 0x8d2a4c8a, 20);

  step(round_h, a, b, c, d, w[ 5], 0xfffa3942,  4);
  step(round_h, d, a, b, c, w[ 8], 0x8771f681, 11);
  step(round_h, c, d, a, b, w[11], 0x6d9d6122, 16);
  step(round_h, b, c, d, a, w[14], 0xfde5380c, 23);
  step(round_h, a, b, c, d, w[ 1], 0xa4beea44,  4);
  step(round_h, d, a, b, c, w[ 4], 0x4bdecfa9, 11);
  step(round_h, c, d, a, b, w[ 7], 0xf6bb4b60, 16);
  step(round_h, b, c, d, a, w[10], 0xbebfbc70, 23);
  step(round_h, a, b, c, d, w[13], 0x289b7ec6,  4);
  step(round_h, d, a, b, c, w[ 0], 0xeaa127fa, 11);
  step(round_h, c, d, a, b, w[ 3], 0xd4ef3085, 16);
  step(round_h, b, c, d, a, w[ 6], 0x04881d05, 23);
  step(round_h, a, b, c, d, w[ 9], 0xd9d4d039,  4);
  step(round_h, d, a, b, c, w[12], 0xe6db99e5, 11);
  step(round_h, c, d, a, b, w[15], 0x1fa27cf8, 16);
  step(round_h, b, c, d, a, w[ 2], 0xc4ac5665, 23);

  step(round_i, a, b, c, d, w[ 0], 0xf4292244,  6);
  step(round_i, d, a, b, c, w[ 7], 0x432aff97, 10);
  step(round_i, c, d, a, b, w[14], 0xab9423a7, 15);
  step(round_i, b, c, d, a, w[ 5], 0xfc93a039, 21);
  step(round_i, a, b, c, d, w[12], 0x655b59c3,  6);
  step(round_i, d, a, b, c, w[ 3], 0x8f0ccc92, 10);
  step(round_i, c, d, a, b, w[10], 0xffeff47d, 15);
  step(round_i, b, c, d, a, w[ 1], 0x85845dd1, 21);
  step(round_i, a, b, c, d, w[ 8], 0x6fa87e4f,  6);
  step(round_i, d, a, b, c, w[15], 0xfe2ce6e0, 10);
  step(round_i, c, d, a, b, w[ 6], 0xa3014314, 15);
  step(round_i, b, c, d, a, w[13], 0x4e0811a1, 21);
  step(round_i, a, b, c, d, w[ 4], 0xf7537e82,  6);
  step(round_i, d, a, b, c, w[11], 0xbd3af235, 10);
  step(round_i, c, d, a, b, w[ 2], 0x2ad7d2bb, 15);
  step(round_i, b, c, d, a, w[ 9], 0xeb86d391, 21);
  s.a += a, s.b += b, s.c += c, s.d += d;
}

// Sixteen little-endian words from bytes at any alignment (unaligned loads fault with the MMU
// off, so they are composed byte by byte).
void words_of(const uint8_t *p, uint32_t w[16])
{
  for (unsigned i = 0; i < 16; ++i, p += 4)
    w[i] = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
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

  write_le(digest, 4, s.a);
  write_le(digest + 4, 4, s.b);
  write_le(digest + 8, 4, s.c);
  write_le(digest + 12, 4, s.d);
}
