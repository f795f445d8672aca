#pragma once
// A minimal character stream on the console for the C++ run-time support (its one user is the
// diagnostic of the delete operator).  Integers print in the stream's base, 10 or 16.
#include <stddef.h>

class Console_ostream
{
public:
  // A base manipulator: writing one sets the stream's base to its value if that is 10 or 16.
  struct Base
  {
    int value;
  };

  // The base of integer output, 10 or 16.
  int base;

  constexpr Console_ostream() : base(10) {}
  virtual ~Console_ostream() {}
  // Passes the bytes to the console as standard output.
  virtual void write(const char *s, unsigned len);

  Console_ostream &operator<<(const char *s);
  Console_ostream &operator<<(Base manipulator);
  Console_ostream &operator<<(int v) { return put_signed(v); }
  Console_ostream &operator<<(long v) { return put_signed(v); }
  Console_ostream &operator<<(long long v) { return put_signed(v); }
  Console_ostream &operator<<(unsigned v) { return put_unsigned(v); }
  Console_ostream &operator<<(unsigned long v) { return put_unsigned(v); }
  Console_ostream &operator<<(unsigned long long v) { return put_unsigned(v); }

private:
  Console_ostream &put_signed(long long v);
  Console_ostream &put_unsigned(unsigned long long v);
  Console_ostream &put_digits(unsigned long long magnitude, bool negative);
};

// The manipulators: decimal (10) and hexadecimal (16).
extern const Console_ostream::Base console_dec;
extern const Console_ostream::Base console_hex;

// The one stream instance.
extern Console_ostream *const console_out;
