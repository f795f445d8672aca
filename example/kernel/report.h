/*
 * Picks a put overload by each argument's type and sends the characters, left to right, through
 * report_putc, which the program defines.
 */
#pragma once
// Minimal text output for the example programs: out("text", hex(v, digits), dec(v), ...).
#include <stdint.h>

void report_putc(char c);

struct hex { uint64_t v; unsigned digits; hex(uint64_t value, unsigned d) : v(value), digits(d) {} };
struct dec { uint64_t v; explicit dec(uint64_t value) : v(value) {} };

inline void put(const char *s) { while (s && *s) report_putc(*s++); }
inline void put(char *s) { put(static_cast<const char *>(s)); }
inline void put(hex h)
{
  put("0x");
  // digits is a minimum and must not exceed 16: hex(0x123, 2) prints 0x123, hex(0, 3) prints
  // 0x000.
  unsigned n = 1;
  while (n < 16 && (h.v >> (4 * n))) ++n;
  if (n < h.digits) n = h.digits;
  while (n--) report_putc("0123456789abcdef"[(h.v >> (4 * n)) & 0xF]);
}
inline void put(dec d)
{
  // Holds the 20 digits of the largest 64-bit value, stored lowest first and so printed backwards.
  char buf[21];
  unsigned i = 0;
  do buf[i++] = char('0' + d.v % 10); while (d.v /= 10);
  while (i) report_putc(buf[--i]);
}
template <typename... T> void out(T... parts) { (put(parts), ...); }
