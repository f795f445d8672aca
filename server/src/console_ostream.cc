// The console stream of the C++ run-time support (see console_ostream.h).
#include "console_ostream.h"

#include <string.h>

#include "console.h"

const Console_ostream::Base console_dec = {10};
const Console_ostream::Base console_hex = {16};

namespace {

// Constant-initialised: usable before and without the static initialisers.
Console_ostream console_stream;

} // namespace

Console_ostream *const console_out = &console_stream;

void Console_ostream::write(const char *s, unsigned len) { console_write(1, s, len); }

Console_ostream &Console_ostream::operator<<(const char *s)
{
  write(s, unsigned(strlen(s)));
  return *this;
}

Console_ostream &Console_ostream::operator<<(Base manipulator)
{
  if (manipulator.value == 10 || manipulator.value == 16)
    base = manipulator.value;
  return *this;
}

Console_ostream &Console_ostream::put_signed(long long v)
{
  // The magnitude of the most negative value is computed in unsigned arithmetic.
  unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                       : static_cast<unsigned long long>(v);
  return put_digits(magnitude, v < 0);
}

Console_ostream &Console_ostream::put_unsigned(unsigned long long v)
{
  return put_digits(v, false);
}

Console_ostream &Console_ostream::put_digits(unsigned long long magnitude, bool negative)
{
  // 20 characters hold every 64-bit value in base 10, sign included ("-9223372036854775808").
  char buf[20];
  char *p = buf + sizeof(buf);
  unsigned b = base == 16 ? 16 : 10;
  do {
    *--p = "0123456789abcdef"[magnitude % b];
    magnitude /= b;
  } while (magnitude);
  if (negative)
    *--p = '-';
  write(p, unsigned(buf + sizeof(buf) - p));
  return *this;
}
