// The runtime's memcpy, memmove and memset as the target runs them (the AArch64 block loops of
// general registers and of LD1/ST1 of 128-bit registers, which the host tests cannot reach), against
// byte-loop references: every alignment of both sides modulo 16, lengths at the edge of every
// path, overlaps in both directions at distances below a word, a pair and a block.  Reports on the mini UART, then resets through the watchdog.
#include <stddef.h>
#include <stdint.h>

#include "bare_report.h"
#include "block_copy.h"
#include "rt_string.h"

namespace {

// Two areas of plain RAM well above the program, the one under test and the reference.
unsigned char *const got = reinterpret_cast<unsigned char *>(0x1000000);
unsigned char *const want = reinterpret_cast<unsigned char *>(0x1010000);
constexpr size_t area = 4400, base = 2000;

const size_t lengths[] = {0,   1,   2,   7,   8,   9,   15,  16,  17,  23,  24,  31,  32,
                          33,  63,  64,  65,  120, 127, 128, 129, 135, 136, 143, 144, 255,
                          256, 257, 383, 384, 385, 511, 512, 513, 640, 1000, 1023, 1024,
                          1025, 1663, 1664, 1665};
const long distances[] = {0, 1, 7, 8, 9, 16, 24, 64, 120, 128, 136, 200, 520};
const long directions[] = {1, -1};

using bare::print;

void fill(unsigned char *b, unsigned seed, size_t size = area)
{
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<unsigned char>(i * 7 + seed + i / 251);
}

void reference_move(unsigned char *d, const unsigned char *s, size_t n)
{
  if (d < s)
    for (size_t i = 0; i < n; ++i)
      d[i] = s[i];
  else
    for (size_t i = n; i-- > 0;)
      d[i] = s[i];
}

bool same(size_t size = area)
{
  for (size_t i = 0; i < size; ++i)
    if (got[i] != want[i])
      return false;
  return true;
}

unsigned long cases, faults;

void report(bool ok, const char *what, size_t src, size_t dst, size_t len)
{
  ++cases;
  if (ok || faults++)
    return;
  print("first fault: ");
  print(simd_block_copies ? "128-bit registers, " : "64-bit pairs, ");
  print(what);
  print(" from +");
  print(src);
  print(" to +");
  print(dst);
  print(" length ");
  print(len);
  print("\n");
}

// Every case once.
void check_all()
{
  for (size_t src_off = 0; src_off < 16; ++src_off)
    for (size_t dst_off = 0; dst_off < 16; ++dst_off)
      for (size_t len : lengths) {
        for (long distance : distances)
          for (long direction : directions) {
            size_t src = base + src_off, dst = base + dst_off + direction * distance;
            fill(got, 3);
            fill(want, 3);
            reference_move(want + dst, want + src, len);
            bool ok = rt_memmove(got + dst, got + src, len) == got + dst;
            report(ok && same(), "memmove", src, dst, len);
          }
        // memcpy between the two areas: never overlapping.
        fill(got, 1);
        fill(want, 1);
        reference_move(want + dst_off, want + base + src_off, len);
        bool ok = rt_memcpy(got + dst_off, want + base + src_off, len) == got + dst_off;
        report(ok && same(), "memcpy", base + src_off, dst_off, len);
      }
  for (size_t off = 0; off < 16; ++off)
    for (size_t len : lengths) {
      fill(got, 5);
      fill(want, 5);
      for (size_t i = 0; i < len; ++i)
        want[off + i] = 0x5a;
      bool ok = rt_memset(got + off, 0x15a, len) == got + off;
      report(ok && same(), "memset", 0, off, len);
    }
}

// The bulk rounds of 4 KiB (block_rounds.h): lengths at the edges of one and two rounds, the
// ranges overlapping by less than a round in both directions, and fills.
constexpr size_t round_area = 12800, round_base = 4400;
const size_t round_lengths[] = {4095, 4096, 4097, 4096 + 128, 4096 + 4095, 8192, 8193};
const long round_distances[] = {0, 64, 520, 4096, 4104};
const size_t round_offsets[] = {0, 1, 8};

void check_rounds()
{
  for (size_t off : round_offsets)
    for (size_t len : round_lengths) {
      for (long distance : round_distances)
        for (long direction : directions) {
          size_t src = round_base + off, dst = round_base + direction * distance;
          fill(got, 7, round_area);
          fill(want, 7, round_area);
          reference_move(want + dst, want + src, len);
          bool ok = rt_memmove(got + dst, got + src, len) == got + dst;
          report(ok && same(round_area), "memmove", src, dst, len);
        }
      fill(got, 9, round_area);
      fill(want, 9, round_area);
      for (size_t i = 0; i < len; ++i)
        want[off + i] = 0;
      bool ok = rt_memset(got + off, 0, len) == got + off;
      report(ok && same(round_area), "memset", 0, off, len);
    }
}

} // namespace

// Every case with each kind of block loop.
extern "C" void check_main()
{
  for (int wide = 0; wide < 2; ++wide) {
    simd_block_copies = wide;
    check_all();
    check_rounds();
  }
  print("copy routines: ");
  print(cases);
  print(" cases, ");
  print(faults);
  print(" faults\n");
  bare::reset();
}

