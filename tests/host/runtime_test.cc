// The freestanding runtime: formatting (compared with the host C library), memory and string
// functions, number conversion, the standard output buffer and the static initialisers.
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

TEST(RuntimeFormat, FlagsWidthAndPrecisionAsGlibc)
{
  EXPECT_AS_GLIBC("[%5d] [%-5d] [%05d] [%-05d] [% d] [% d] [%+d] [%+ d]", 42, 42, -42, 42, 42,
                  -42, 0, 7);
  EXPECT_AS_GLIBC("[%.0d] [%.0x] [%5.0d] [%.3d] [%08.3d] [%-8.3d] [%.10lx]", 0, 0u, 0, -7, 5,
                  5, 0xabcUL);
  EXPECT_AS_GLIBC("[%#x] [%#x] [%#08x] [%#.4X] [%#o] [%#o] [%#.0o] [%#5o] [%o]", 0u, 0x1fu,
                  0x1fu, 0xabu, 0u, 8u, 0u, 8u, 8u);
  EXPECT_AS_GLIBC("[%+u] [% x] [%X]", 5u, 5u, 0xabcdefu);  // sign flags ignored for unsigned
  EXPECT_AS_GLIBC("[%40d] [%-40x|] [%040lu]", 1, 2u, 3UL);  // padding longer than a chunk
  EXPECT_AS_GLIBC("[%s] [%10s] [%-10s] [%.2s] [%05s] [%.0s]", "abc", "abc", "abc", "abc", "ab",
                  "abc");
  EXPECT_AS_GLIBC("[%c] [%3c] [%-3c] [%03c]", 'x', 'y', 'z', 'w');
  EXPECT_AS_GLIBC("[%c]", 0);  // a NUL byte inside the text
  EXPECT_AS_GLIBC("[%%] [%5%] [100%%]");
}

TEST(RuntimeFormat, NullArgumentsAndPointersAsGlibc)
{
  const char *null_string = nullptr;
  void *null_ptr = nullptr;
  void *ptr = reinterpret_cast<void *>(0x40001234UL);
  EXPECT_AS_GLIBC("[%s] [%10s] [%-8s] [%.6s] [%.5s] [%.3s]", null_string, null_string,
                  null_string, null_string, null_string, null_string);
  EXPECT_AS_GLIBC("[%p] [%10p] [%-10p] [%.2p] [%010p]", null_ptr, null_ptr, null_ptr, null_ptr,
                  null_ptr);
  EXPECT_AS_GLIBC("[%p] [%20p] [%-20p] [%020p] [%.12p] [%+p] [% p]", ptr, ptr, ptr, ptr, ptr,
                  ptr, ptr);
  EXPECT_AS_GLIBC("found node %u kernel info page (via ELF) at %p\n", 0u,
                  reinterpret_cast<void *>(~0UL));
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

// Every mix of source and destination alignment and lengths across several words: word
// copies and byte edges must give the same bytes as the C library and touch nothing else.
TEST(RuntimeMemory, CopyAndFillAtEveryAlignment)
{
  for (size_t src_off = 0; src_off < 9; ++src_off)
    for (size_t dst_off = 0; dst_off < 9; ++dst_off)
      for (size_t len = 0; len < 40; ++len) {
        alignas(8) unsigned char src[64], got[64], want[64];
        auto p = pattern(64, 1);
        memcpy(src, p.data(), 64);
        memset(got, 0xee, 64);
        memset(want, 0xee, 64);
        memcpy(want + dst_off, src + src_off, len);
        EXPECT_EQ(got + dst_off, rt_memcpy(got + dst_off, src + src_off, len));
        ASSERT_EQ(0, memcmp(want, got, 64)) << "memcpy src+" << src_off << " dst+" << dst_off
                                             << " len " << len;
      }
  for (size_t off = 0; off < 9; ++off)
    for (size_t len = 0; len < 40; ++len) {
      alignas(8) unsigned char got[64], want[64];
      memset(got, 0xee, 64);
      memset(want, 0xee, 64);
      memset(want + off, 0x5a, len);
      EXPECT_EQ(got + off, rt_memset(got + off, 0x15a, len));  // only the low byte counts
      ASSERT_EQ(0, memcmp(want, got, 64)) << "memset +" << off << " len " << len;
    }
}

// Overlapping moves in both directions, with equal and different alignment of the two sides.
TEST(RuntimeMemory, MoveHandlesOverlapBothWays)
{
  for (size_t src_off = 0; src_off < 24; ++src_off)
    for (size_t dst_off = 0; dst_off < 24; ++dst_off)
      for (size_t len : {0, 1, 7, 8, 9, 16, 17, 31, 40}) {
        alignas(8) unsigned char got[80], want[80];
        auto p = pattern(80, 3);
        memcpy(got, p.data(), 80);
        memcpy(want, p.data(), 80);
        memmove(want + dst_off, want + src_off, len);
        EXPECT_EQ(got + dst_off, rt_memmove(got + dst_off, got + src_off, len));
        ASSERT_EQ(0, memcmp(want, got, 80)) << "memmove src+" << src_off << " dst+" << dst_off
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
