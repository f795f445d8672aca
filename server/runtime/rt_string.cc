// Memory and string functions of the freestanding runtime (see rt_string.h).
#include "rt_string.h"

#include <limits.h>
#include <stdint.h>

#if defined(__aarch64__)
#include "block_copy.h"
#endif

// The compiler would recognise the byte loops below as memset/memcpy and replace them with calls
// to those very functions, which on the target are these: endless recursion.
#if defined(__GNUC__) && !defined(__clang__)
#define RT_NO_LIBCALLS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define RT_NO_LIBCALLS
#endif

namespace {

// 64-bit word access that may alias any other type.
typedef uint64_t __attribute__((may_alias)) Word;

constexpr uintptr_t word_mask = sizeof(Word) - 1;

inline uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// The bulk of every copy and fill: 128-byte blocks, then 16-byte pairs, then one word.  On
// AArch64 the blocks are the architecture's loops (block_copy.h).  The helpers take 8-byte
// aligned pointers (d aligned, s agreeing with it modulo 8), advance them past what they did
// and leave n below 8; the callers finish byte by byte.
constexpr size_t block = 128;
#if defined(__aarch64__)
static_assert(block == block_copy_size, "the block loops move 128-byte blocks");
#endif

RT_NO_LIBCALLS inline void copy_words_up(unsigned char *&d, const unsigned char *&s, size_t &n)
{
  if (n >= block) {
#if defined(__aarch64__)
    copy_blocks_up(d, s, n);
#else
    for (; n >= block; n -= block, d += block, s += block)
      for (size_t i = 0; i < block; i += sizeof(Word))
        *reinterpret_cast<Word *>(d + i) = *reinterpret_cast<const Word *>(s + i);
#endif
  }
  for (constexpr size_t pair = 2 * sizeof(Word); n >= pair; n -= pair, d += pair, s += pair) {
    Word a = reinterpret_cast<const Word *>(s)[0], b = reinterpret_cast<const Word *>(s)[1];
    reinterpret_cast<Word *>(d)[0] = a;
    reinterpret_cast<Word *>(d)[1] = b;
  }
  if (n >= sizeof(Word)) {
    *reinterpret_cast<Word *>(d) = *reinterpret_cast<const Word *>(s);
    d += sizeof(Word);
    s += sizeof(Word);
    n -= sizeof(Word);
  }
}

// The same from the top down: d and s point behind the range and move down.
RT_NO_LIBCALLS inline void copy_words_down(unsigned char *&d, const unsigned char *&s, size_t &n)
{
  if (n >= block) {
#if defined(__aarch64__)
    copy_blocks_down(d, s, n);
#else
    // Each block is read whole before it is written: the ranges may overlap by less than a block.
    for (; n >= block; n -= block) {
      d -= block;
      s -= block;
      Word w[block / sizeof(Word)];
      for (size_t i = 0; i < block / sizeof(Word); ++i)
        w[i] = reinterpret_cast<const Word *>(s)[i];
      for (size_t i = 0; i < block / sizeof(Word); ++i)
        reinterpret_cast<Word *>(d)[i] = w[i];
    }
#endif
  }
  for (; n >= 2 * sizeof(Word); n -= 2 * sizeof(Word)) {
    d -= 2 * sizeof(Word);
    s -= 2 * sizeof(Word);
    Word a = reinterpret_cast<const Word *>(s)[0], b = reinterpret_cast<const Word *>(s)[1];
    reinterpret_cast<Word *>(d)[0] = a;
    reinterpret_cast<Word *>(d)[1] = b;
  }
  if (n >= sizeof(Word)) {
    d -= sizeof(Word);
    s -= sizeof(Word);
    n -= sizeof(Word);
    *reinterpret_cast<Word *>(d) = *reinterpret_cast<const Word *>(s);
  }
}

// d is 8-byte aligned; the pattern repeats the fill byte.
RT_NO_LIBCALLS inline void fill_words(unsigned char *&d, Word pattern, size_t &n)
{
  if (n >= block) {
#if defined(__aarch64__)
    fill_blocks(d, pattern, n);
#else
    for (; n >= block; n -= block, d += block)
      for (size_t i = 0; i < block; i += sizeof(Word))
        *reinterpret_cast<Word *>(d + i) = pattern;
#endif
  }
  for (; n >= 2 * sizeof(Word); n -= 2 * sizeof(Word), d += 2 * sizeof(Word)) {
    reinterpret_cast<Word *>(d)[0] = pattern;
    reinterpret_cast<Word *>(d)[1] = pattern;
  }
  if (n >= sizeof(Word)) {
    *reinterpret_cast<Word *>(d) = pattern;
    d += sizeof(Word);
    n -= sizeof(Word);
  }
}

inline bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline int digit_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  return 99;
}

// The common part of strtoul and strtol: white space, sign, base prefix and digits.  The
// magnitude saturates at limit (overflow is then true); *end lies behind the digits used.
unsigned long parse_number(const char *s, char **end, int base, unsigned long limit,
                           bool *negative, bool *overflow)
{
  const char *p = s;
  *negative = false;
  *overflow = false;
  if (base < 0 || base == 1 || base > 36) {
    if (end)
      *end = const_cast<char *>(s);
    return 0;
  }
  while (is_space(*p))
    ++p;
  if (*p == '-' || *p == '+')
    *negative = *p++ == '-';

  // A "0x" prefix only counts when a hex digit follows; otherwise the number is the "0".
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')
      && digit_value(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }

  const char *digits = p;
  unsigned long value = 0;
  for (; digit_value(*p) < base; ++p) {
    unsigned d = unsigned(digit_value(*p));
    if (*overflow)
      continue;
    if (value > (limit - d) / unsigned(base)) {
      *overflow = true;
      value = limit;
    } else {
      value = value * unsigned(base) + d;
    }
  }
  if (end)
    *end = const_cast<char *>(p == digits ? s : p);
  return value;
}

} // namespace

extern "C" {

RT_NO_LIBCALLS void *rt_memcpy(void *dst, const void *src, size_t n)
{
  unsigned char *d = static_cast<unsigned char *>(dst);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (((addr(d) ^ addr(s)) & word_mask) == 0) {
    while (n && (addr(d) & word_mask)) {
      *d++ = *s++;
      --n;
    }
    copy_words_up(d, s, n);
  }
  while (n--)
    *d++ = *s++;
  return dst;
}

RT_NO_LIBCALLS void *rt_memmove(void *dst, const void *src, size_t n)
{
  unsigned char *d = static_cast<unsigned char *>(dst);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  // Forward copying is safe unless the destination starts inside the source.
  if (addr(d) <= addr(s) || addr(d) - addr(s) >= n)
    return rt_memcpy(dst, src, n);

  d += n;
  s += n;
  if (((addr(d) ^ addr(s)) & word_mask) == 0) {
    while (n && (addr(d) & word_mask)) {
      *--d = *--s;
      --n;
    }
    copy_words_down(d, s, n);
  }
  while (n--)
    *--d = *--s;
  return dst;
}

RT_NO_LIBCALLS void *rt_memset(void *dst, int c, size_t n)
{
  unsigned char *d = static_cast<unsigned char *>(dst);
  unsigned char byte = static_cast<unsigned char>(c);
  while (n && (addr(d) & word_mask)) {
    *d++ = byte;
    --n;
  }
  // Plain stores only: "dc zva" would be faster but faults with the MMU off.
  fill_words(d, 0x0101010101010101ULL * byte, n);
  while (n--)
    *d++ = byte;
  return dst;
}

int rt_memcmp(const void *a, const void *b, size_t n)
{
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y)
      return int(*x) - int(*y);
  return 0;
}

void *rt_memchr(const void *s, int c, size_t n)
{
  const unsigned char *p = static_cast<const unsigned char *>(s);
  unsigned char byte = static_cast<unsigned char>(c);
  for (; n && (addr(p) & word_mask); --n, ++p)
    if (*p == byte)
      return const_cast<unsigned char *>(p);
  // Aligned words inside the range: a word holds the byte when the word XOR the byte in every
  // lane has a zero lane, which (x - 0x01...) & ~x & 0x80... tells; the byte loop finds it.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t const pattern = byte * ones;
  for (; n >= sizeof(Word); n -= sizeof(Word), p += sizeof(Word)) {
    uint64_t const x = *reinterpret_cast<const Word *>(p) ^ pattern;
    if ((x - ones) & ~x & highs)
      break;
  }
  for (; n; --n, ++p)
    if (*p == byte)
      return const_cast<unsigned char *>(p);
  return nullptr;
}

size_t rt_strlen(const char *s)
{
  const char *p = s;
  while (*p)
    ++p;
  return size_t(p - s);
}

size_t rt_strnlen(const char *s, size_t max)
{
  size_t n = 0;
  while (n < max && s[n])
    ++n;
  return n;
}

int rt_strcmp(const char *a, const char *b)
{
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  while (*x && *x == *y) {
    ++x;
    ++y;
  }
  return int(*x) - int(*y);
}

int rt_strncmp(const char *a, const char *b, size_t n)
{
  const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y)
      return int(*x) - int(*y);
    if (!*x)
      return 0;
  }
  return 0;
}

char *rt_strchr(const char *s, int c)
{
  char ch = static_cast<char>(c);
  for (;; ++s) {
    if (*s == ch)
      return const_cast<char *>(s);
    if (!*s)
      return nullptr;
  }
}

char *rt_strrchr(const char *s, int c)
{
  char ch = static_cast<char>(c);
  const char *found = nullptr;
  for (;; ++s) {
    if (*s == ch)
      found = s;
    if (!*s)
      return const_cast<char *>(found);
  }
}

char *rt_strstr(const char *haystack, const char *needle)
{
  if (!*needle)
    return const_cast<char *>(haystack);
  // The first character is compared in the loop; only its matches go on to the rest.
  char const first = *needle;
  size_t const rest = rt_strlen(needle + 1);
  for (; *haystack; ++haystack)
    if (*haystack == first && rt_strncmp(haystack + 1, needle + 1, rest) == 0)
      return const_cast<char *>(haystack);
  return nullptr;
}

unsigned long rt_strtoul(const char *s, char **end, int base)
{
  bool negative, overflow;
  unsigned long value = parse_number(s, end, base, ULONG_MAX, &negative, &overflow);
  if (overflow)
    return ULONG_MAX;
  // As in C: "-N" converts to the unsigned negation of N.
  return negative ? 0UL - value : value;
}

long rt_strtol(const char *s, char **end, int base)
{
  bool negative, overflow;
  // The negative range reaches one further than the positive one.
  unsigned long limit = static_cast<unsigned long>(LONG_MAX);
  unsigned long value = parse_number(s, end, base, limit + 1, &negative, &overflow);
  if (!negative && value > limit)
    overflow = true;
  if (overflow)
    return negative ? LONG_MIN : LONG_MAX;
  return negative ? static_cast<long>(0UL - value) : static_cast<long>(value);
}

}
