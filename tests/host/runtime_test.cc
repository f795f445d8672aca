// The freestanding runtime: formatting (compared with the host C library), memory and string
// functions, number conversion, the standard output buffer and the static initialisers.
#include <algorithm>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "format.h"
#include "rt_string.h"
#include "runtime.h"
#include "stream_buffer.h"

namespace {

// Some cases use flag combinations the compiler would warn about (they are well defined for
// glibc, which is the reference here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

#define EXPECT_AS_GLIBC(...)                                                     \
  do {                                                                           \
    char want[512], got[512];                                                    \
    int want_len = snprintf(want, sizeof(want), __VA_ARGS__);                   \
    int got_len = format_snprintf(got, sizeof(got), __VA_ARGS__);               \
    EXPECT_EQ(std::string(want, want_len), std::string(got, got_len)) << #__VA_ARGS__; \
    EXPECT_EQ(want_len, got_len) << #__VA_ARGS__;                                \
  } while (0)

TEST(RuntimeFormat, LoaderFormatsAsGlibc)
{
  EXPECT_AS_GLIBC("  [%9llx, %9llx] {%9llx}", 0ULL, 0x3b3fffffULL, ~0ULL);
  EXPECT_AS_GLIBC("  RAM: %016llx - %016llx: %lldkB\n", 0ULL, 0xffffffffffffffffULL, -1LL);
  EXPECT_AS_GLIBC("  moving module %02d { %lx-%lx } -> { %lx-%lx } [%ld]\n", 7, 0x80000UL,
                  0x0UL, ~0UL, 1UL, LONG_MIN);
  EXPECT_AS_GLIBC("%02d|%02d|%02d|%02x ", 0, 123, -5, 0xa);
  EXPECT_AS_GLIBC("ip:%08lx at %08lx", 0x80000UL, 0x123456789UL);
  EXPECT_AS_GLIBC(" (offset %c0x%lx)", '-', 0x1000UL);
  EXPECT_AS_GLIBC("Module %hu '%s' empty", 70000, "x");  // %hu truncates to 16 bits
  EXPECT_AS_GLIBC("%hhd %hhu %hd", 0x1ff, 0x1ff, 0x18000);
  EXPECT_AS_GLIBC("Cell size %zu larger than %zu", size_t(0), ~size_t(0));
  EXPECT_AS_GLIBC("Invalid 'nodes' range: %.*s\n", 3, "12-34");
  EXPECT_AS_GLIBC("[%.*s] [%.*s] [%*s] [%*d]", -1, "abc", 0, "abc", -6, "ab", 4, -3);
  EXPECT_AS_GLIBC("Presetting memory %16lx - %16lx to '0x%x'\n", 0x1000UL, 0x1fffUL, 0u);
  EXPECT_AS_GLIBC("%d %i %d %d %u %u", 0, -0, INT_MAX, INT_MIN, 0u, UINT_MAX);
  EXPECT_AS_GLIBC("%lld %lld %llu %ld", LLONG_MAX, LLONG_MIN, ULLONG_MAX, LONG_MAX);
  EXPECT_AS_GLIBC("%jd %td %zd", INTMAX_MIN, ptrdiff_t(-7), ssize_t(-1));
}

// Formats one case with both implementations; returns a description of a difference, or "".
template <typename... Args>
std::string difference(const char *fmt, Args... args)
{
  char want[512], got[512];
  int want_len = snprintf(want, sizeof(want), fmt, args...);
  int got_len = format_snprintf(got, sizeof(got), fmt, args...);
  if (want_len == got_len && std::string(want, want_len) == std::string(got, got_len))
    return "";
  return std::string(fmt) + ": glibc [" + std::string(want, want_len) + "], here [" +
         std::string(got, got_len) + "]";
}

// Every combination of the flags - 0 blank + #, a width (also from the argument list, negative
// included), a precision (also from the list, negative included) and each conversion, over
// values at the edges of their types.
TEST(RuntimeFormat, EveryFlagWidthAndPrecisionCombinationAsGlibc)
{
  const char *const widths[] = {"", "1", "5", "40", "*"};  // 40: padding longer than a chunk
  const char *const precisions[] = {"", ".", ".0", ".3", ".12", ".*"};
  const char *const conversions[] = {"d",  "i",  "u",   "x",  "X",   "o",   "hd", "hhu", "ld",
                                     "lx", "llu", "lld", "zu", "zd", "p", "s",  "c"};
  const long long numbers[] = {0, 1, -1, 255, -300, INT_MAX, INT_MIN, LLONG_MIN, LLONG_MAX};
  const char *const strings[] = {"", "a", "hello", nullptr};
  void *const pointers[] = {nullptr, reinterpret_cast<void *>(0x1234), reinterpret_cast<void *>(~0UL)};
  const int star_values[] = {-3, 0, 7};

  std::vector<std::string> differences;
  for (unsigned flags = 0; flags < 32; ++flags)
    for (const char *width : widths)
      for (const char *precision : precisions)
        for (const char *conversion : conversions) {
          std::string fmt = "[%";
          for (unsigned bit = 0; bit < 5; ++bit)
            if (flags & (1u << bit)) fmt += "-0 +#"[bit];
          fmt = fmt + width + precision + conversion + "]";
          const char *f = fmt.c_str();
          bool star_width = width[0] == '*', star_precision = strchr(precision, '*');
          char kind = conversion[strlen(conversion) - 1];
          for (int w : star_values)
            for (int p : star_values) {
              if ((!star_width && w != 0) || (!star_precision && p != 0)) continue;
              // The star arguments come first, in the order of the stars.
              auto check = [&](auto value) {
                std::string d = star_width && star_precision ? difference(f, w, p, value)
                                : star_width                 ? difference(f, w, value)
                                : star_precision             ? difference(f, p, value)
                                                             : difference(f, value);
                if (!d.empty()) differences.push_back(d);
              };
              if (kind == 's')
                for (const char *s : strings) check(s);
              else if (kind == 'p')
                for (void *ptr : pointers) check(ptr);
              else if (conversion[0] == 'l' && conversion[1] == 'l')
                for (long long v : numbers) check(v);
              else if (conversion[0] == 'l' || conversion[0] == 'z')
                for (long long v : numbers) check(long(v));
              else
                for (long long v : numbers) check(int(v));
            }
        }
  EXPECT_TRUE(differences.empty()) << differences.size() << " differences, the first: "
                                   << differences.front();
  EXPECT_AS_GLIBC("[%c] [%%] [%5%] [100%%]", 0);  // a NUL byte inside the text; "%%" takes no width
}

// glibc prints "(null)" for a null string only where the precision leaves room for all of it.
TEST(RuntimeFormat, NullStringAtThePrecisionBoundary)
{
  const char *null_string = nullptr;
  EXPECT_AS_GLIBC("[%.6s] [%.5s] [%8.5s] [%-8.6s]", null_string, null_string, null_string,
                  null_string);
}

TEST(RuntimeFormat, SnprintfTruncatesButReportsTheFullLength)
{
  char buf[8];
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(11, format_snprintf(buf, 0, "hello %s", "world"));
  EXPECT_EQ('X', buf[0]);  // size 0 writes nothing, not even the NUL
  EXPECT_EQ(11, format_snprintf(buf, 5, "hello %s", "world"));
  EXPECT_STREQ("hell", buf);
  EXPECT_EQ(3, format_snprintf(buf, sizeof(buf), "%d", 123));
  EXPECT_STREQ("123", buf);
}

TEST(RuntimeFormat, SinkReceivesOutputOfAnyLength)
{
  std::string out;
  auto sink = [](void *context, const char *text, size_t len) {
    static_cast<std::string *>(context)->append(text, len);
  };
  auto print = [&](const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = format_vprint(sink, &out, fmt, args);
    va_end(args);
    return n;
  };
  std::string long_text(1000, 'q');
  EXPECT_EQ(1006, print("<%s>%4d", long_text.c_str(), 7));
  EXPECT_EQ("<" + long_text + ">   7", out);
}

#pragma GCC diagnostic pop

// A buffer with guard bytes around the area under test, filled with a recognisable pattern.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + seed);
  return v;
}

// Lengths at the edges of every path of the copy and fill routines: single bytes, the head that
// aligns the destination, 16-byte pairs, a last word, and 128-byte blocks with every remainder.
const size_t edge_lengths[] = {0,   1,   2,   7,   8,   9,   15,  16,  17,  23,  24,  31,  32,
                               33,  63,  64,  65,  120, 127, 128, 129, 135, 136, 143, 144, 255,
                               256, 257, 383, 384, 385, 1000};

// Every mix of source and destination alignment (modulo 16) with lengths across every path:
// the same bytes as the C library, nothing touched outside the destination.
TEST(RuntimeMemory, CopyAndFillAtEveryAlignment)
{
  constexpr size_t size = 1100;
  auto p = pattern(size, 1);
  for (size_t src_off = 0; src_off < 16; ++src_off)
    for (size_t dst_off = 0; dst_off < 16; ++dst_off)
      for (size_t len : edge_lengths) {
        alignas(16) unsigned char src[size], got[size], want[size];
        memcpy(src, p.data(), size);
        memset(got, 0xee, size);
        memset(want, 0xee, size);
        memcpy(want + dst_off, src + src_off, len);
        EXPECT_EQ(got + dst_off, rt_memcpy(got + dst_off, src + src_off, len));
        ASSERT_EQ(0, memcmp(want, got, size)) << "memcpy src+" << src_off << " dst+" << dst_off
                                               << " len " << len;
      }
  for (size_t off = 0; off < 16; ++off)
    for (size_t len : edge_lengths) {
      alignas(16) unsigned char got[size], want[size];
      memset(got, 0xee, size);
      memset(want, 0xee, size);
      memset(want + off, 0x5a, len);
      EXPECT_EQ(got + off, rt_memset(got + off, 0x15a, len));  // only the low byte counts
      ASSERT_EQ(0, memcmp(want, got, size)) << "memset +" << off << " len " << len;
    }
}

// Overlapping moves in both directions: distances below a word, below a pair, below and at a
// block and beyond it, with equal and different alignment of the two sides.  A block or pair
// written before all of its source was read would show here.
TEST(RuntimeMemory, MoveHandlesOverlapBothWays)
{
  constexpr size_t size = 2600, base = 1200;
  auto p = pattern(size, 3);
  for (size_t src_off = 0; src_off < 16; ++src_off)
    for (size_t dst_off = 0; dst_off < 16; ++dst_off)
      for (long distance : {0, 1, 7, 8, 9, 16, 24, 120, 128, 136, 200})
        for (long direction : {1, -1})
          for (size_t len : edge_lengths) {
            alignas(16) unsigned char got[size], want[size];
            memcpy(got, p.data(), size);
            memcpy(want, p.data(), size);
            size_t src = base + src_off, dst = base + dst_off + direction * distance;
            memmove(want + dst, want + src, len);
            EXPECT_EQ(got + dst, rt_memmove(got + dst, got + src, len));
            ASSERT_EQ(0, memcmp(want, got, size)) << "memmove src+" << src_off << " dst+" << dst_off
                                                   << " distance " << direction * distance
                                                   << " len " << len;
          }
}

int sign(int v) { return (v > 0) - (v < 0); }

TEST(RuntimeString, ComparisonsOrderBytesAsUnsigned)
{
  struct Case
  {
    const char *a, *b;
    size_t n;
  };
  const Case cases[] = {
    {"abc", "abc", 4}, {"abc", "abd", 4}, {"abd", "abc", 4}, {"ab", "abc", 4},
    {"abc", "ab", 4},  {"\x80", "\x7f", 2}, {"abc", "abd", 2}, {"", "", 1},
  };
  for (auto const &c : cases) {
    EXPECT_EQ(sign(strcmp(c.a, c.b)), sign(rt_strcmp(c.a, c.b))) << c.a << " " << c.b;
    EXPECT_EQ(sign(strncmp(c.a, c.b, c.n)), sign(rt_strncmp(c.a, c.b, c.n))) << c.a << " " << c.b;
    size_t n = std::min({c.n, strlen(c.a) + 1, strlen(c.b) + 1});
    EXPECT_EQ(sign(memcmp(c.a, c.b, n)), sign(rt_memcmp(c.a, c.b, n))) << c.a << " " << c.b;
  }
  // Bytes behind a difference or behind the terminator are not compared.
  EXPECT_EQ(0, rt_strncmp("ab\0x", "ab\0y", 4));
  EXPECT_EQ(0, rt_memcmp("abX", "abY", 2));
}

TEST(RuntimeString, SearchesAndLengths)
{
  const char s[] = "a/b/c";
  EXPECT_EQ(s + 1, rt_strchr(s, '/'));
  EXPECT_EQ(s + 3, rt_strrchr(s, '/'));
  EXPECT_EQ(s + 5, rt_strchr(s, '\0'));  // the terminator is part of the string
  EXPECT_EQ(s + 5, rt_strrchr(s, '\0'));
  EXPECT_EQ(nullptr, rt_strchr(s, 'x'));
  EXPECT_EQ(nullptr, rt_strrchr(s, 'x'));
  EXPECT_EQ(s + 2, rt_strstr(s, "b/c"));
  EXPECT_EQ(s, rt_strstr(s, ""));
  EXPECT_EQ(nullptr, rt_strstr(s, "c/"));      // would need a byte past the end
  EXPECT_EQ(nullptr, rt_strstr("", "a"));
  EXPECT_EQ(s + 4, rt_strstr(s, "c"));
  const unsigned char bytes[] = {1, 0, 0xff, 2};
  EXPECT_EQ(bytes + 2, rt_memchr(bytes, 0x1ff, 4));  // compared as unsigned char
  EXPECT_EQ(bytes + 1, rt_memchr(bytes, 0, 4));
  EXPECT_EQ(nullptr, rt_memchr(bytes, 2, 3));
  EXPECT_EQ(5u, rt_strlen(s));
  EXPECT_EQ(0u, rt_strlen(""));
  EXPECT_EQ(3u, rt_strnlen(s, 3));
  EXPECT_EQ(5u, rt_strnlen(s, 100));
  EXPECT_EQ(0u, rt_strnlen("", 0));
}

// The word loop of memchr: every start alignment, every place of the byte, and neighbours that
// the zero-lane test could take for it (0x80 and 0x01 lanes, the byte plus or minus one).
TEST(RuntimeString, MemchrAtEveryAlignmentAndPlace)
{
  alignas(8) unsigned char buf[48];
  for (unsigned char byte : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
    unsigned char const noise[] = {uint8_t(byte + 1), uint8_t(byte - 1), 0x80, 0x01, uint8_t(byte ^ 0x80)};
    for (size_t start = 0; start < 8; ++start)
      for (size_t len = 0; start + len <= sizeof buf; len += 3)
        for (size_t at = 0; at <= len; ++at) {  // at == len: not there
          for (size_t i = 0; i < sizeof buf; ++i)
            buf[i] = noise[i % sizeof noise] == byte ? uint8_t(byte + 2) : noise[i % sizeof noise];
          if (at < len)
            buf[start + at] = byte;
          if (start + len < sizeof buf)
            buf[start + len] = byte;  // just behind the range: must not be found
          void *want = at < len ? buf + start + at : nullptr;
          ASSERT_EQ(want, rt_memchr(buf + start, byte, len))
              << "byte " << int(byte) << " start " << start << " len " << len << " at " << at;
        }
  }
}

TEST(RuntimeString, NumberConversionAsGlibc)
{
  struct Case
  {
    const char *text;
    int base;
  };
  const Case cases[] = {
    {"42", 10},     {"  \t\n42x", 0}, {"+7", 0},        {"-1", 0},        {"0x1f", 0},
    {"0X1F", 0},    {"0x1f", 16},     {"1f", 16},       {"0x1f", 10},     {"017", 0},
    {"019", 0},     {"08", 0},        {"0", 0},         {"0x", 0},        {"0xg", 16},
    {"-0x10", 0},   {"", 0},          {"   ", 0},       {"-", 10},        {"+ 1", 10},
    {"zZ", 36},     {"12", 3},        {"777", 8},       {"18446744073709551615", 0},
    {"18446744073709551616", 0},       {"99999999999999999999999", 10},
    {"9223372036854775807", 0},        {"9223372036854775808", 0},
    {"-9223372036854775808", 0},       {"-9223372036854775809", 0},
    {"0xffffffffffffffff", 0},         {"0x10000000000000000", 0},
    {"-18446744073709551615", 0},      {"-18446744073709551616", 0},
  };
  for (auto const &c : cases) {
    char *want_end = nullptr, *got_end = nullptr;
    EXPECT_EQ(strtoul(c.text, &want_end, c.base), rt_strtoul(c.text, &got_end, c.base))
      << "strtoul(\"" << c.text << "\", " << c.base << ")";
    EXPECT_EQ(want_end - c.text, got_end - c.text) << "strtoul end, \"" << c.text << "\"";
    EXPECT_EQ(strtol(c.text, &want_end, c.base), rt_strtol(c.text, &got_end, c.base))
      << "strtol(\"" << c.text << "\", " << c.base << ")";
    EXPECT_EQ(want_end - c.text, got_end - c.text) << "strtol end, \"" << c.text << "\"";
  }
  EXPECT_EQ(5ul, rt_strtoul("5", nullptr, 0));  // no end pointer wanted
}

struct Recorded_writes
{
  static std::vector<std::pair<int, std::string>> calls;
  static ssize_t write(int fd, const void *data, size_t count)
  {
    calls.emplace_back(fd, std::string(static_cast<const char *>(data), count));
    return ssize_t(count);
  }
};
std::vector<std::pair<int, std::string>> Recorded_writes::calls;

TEST(RuntimeStreamBuffer, FlushesAtLineEndsAndWhenFull)
{
  using Calls = std::vector<std::pair<int, std::string>>;
  Recorded_writes::calls.clear();
  Stream_buffer out(1, Recorded_writes::write);
  out.put("ab", 2);
  EXPECT_TRUE(Recorded_writes::calls.empty());
  out.put("c\nd\ne", 5);  // each line end flushes what came before it
  EXPECT_EQ((Calls{{1, "abc\n"}, {1, "d\n"}}), Recorded_writes::calls);
  EXPECT_EQ(1u, out.pending());
  out.flush();
  out.flush();  // nothing left: no empty write
  EXPECT_EQ((Calls{{1, "abc\n"}, {1, "d\n"}, {1, "e"}}), Recorded_writes::calls);

  Recorded_writes::calls.clear();
  std::string long_line(300, 'x');
  out.put(long_line.data(), long_line.size());
  EXPECT_EQ((Calls{{1, std::string(256, 'x')}}), Recorded_writes::calls);
  EXPECT_EQ(44u, out.pending());
  out.put("\n", 1);
  EXPECT_EQ(std::string(44, 'x') + "\n", Recorded_writes::calls.back().second);
}

std::string init_order;
void init_a() { init_order += 'a'; }
void init_b() { init_order += 'b'; }
void init_c() { init_order += 'c'; }

TEST(RuntimeStaticInitialisers, RunInTableOrderSkippingNullEntries)
{
  void (*const table[])() = {init_a, nullptr, init_b, init_c, nullptr};
  init_order.clear();
  run_static_initialisers(table, table + 5);
  EXPECT_EQ("abc", init_order);
  run_static_initialisers(table, table);
  EXPECT_EQ("abc", init_order);
}

} // namespace
