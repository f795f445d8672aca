// printf-style formatting, matching glibc's output for every conversion it supports (see
// format.h).  Portable: the same code formats the loader's messages on the board and is
// compared with the host C library in the host tests.
#include "format.h"

#include <stdint.h>
#include <string.h>

namespace {

struct Output
{
  Format_sink sink;
  void *context;
  int count;

  void put(const char *text, size_t len)
  {
    if (!len)
      return;
    sink(context, text, len);
    count += static_cast<int>(len);
  }

  void pad(char c, long n)
  {
    char chunk[16];
    memset(chunk, c, sizeof(chunk));
    while (n > 0) {
      size_t len = n < long(sizeof(chunk)) ? size_t(n) : sizeof(chunk);
      put(chunk, len);
      n -= long(len);
    }
  }
};

struct Conversion
{
  bool left = false;   // '-'
  bool zero = false;   // '0'
  bool space = false;  // ' '
  bool plus = false;   // '+'
  bool alt = false;    // '#'
  long width = 0;
  long prec = -1;      // -1: none given
};

enum Length { Len_none, Len_hh, Len_h, Len_l, Len_ll, Len_z, Len_j, Len_t };

// Text (a string, "%c", "(nil)"): padded with blanks only, whatever the flags say.
void emit_text(Output &out, Conversion const &conv, const char *text, size_t len)
{
  long fill = conv.width > long(len) ? conv.width - long(len) : 0;
  if (!conv.left)
    out.pad(' ', fill);
  out.put(text, len);
  if (conv.left)
    out.pad(' ', fill);
}

// An integer: [blanks] [sign] [0x] [zeros] digits [blanks].  The sign flags apply only to
// signed conversions (and, as in glibc, to "%p").
void emit_number(Output &out, Conversion const &conv, unsigned long long magnitude, bool negative,
                 unsigned base, bool upper, bool sign_flags)
{
  const char *digit_chars = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[24];
  size_t n = 0;
  bool is_zero = magnitude == 0;
  char *end = digits + sizeof(digits);
  // An explicit precision of 0 prints no digits for the value 0.
  if (!(is_zero && conv.prec == 0)) {
    do {
      *--end = digit_chars[magnitude % base];
      magnitude /= base;
      ++n;
    } while (magnitude);
  }

  long zeros = conv.prec > long(n) ? conv.prec - long(n) : 0;
  // "%#o": the text starts with a 0, from the precision's zeros or an added one.
  if (conv.alt && base == 8 && zeros == 0 && (n == 0 || *end != '0'))
    zeros = 1;

  char prefix[3];
  size_t prefix_len = 0;
  if (negative)
    prefix[prefix_len++] = '-';
  else if (sign_flags && conv.plus)
    prefix[prefix_len++] = '+';
  else if (sign_flags && conv.space)
    prefix[prefix_len++] = ' ';
  if (conv.alt && base == 16 && !is_zero) {
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = upper ? 'X' : 'x';
  }

  long len = long(prefix_len) + zeros + long(n);
  // The 0 flag pads with zeros behind the prefix, unless left-justified or a precision is given.
  if (conv.zero && !conv.left && conv.prec < 0 && conv.width > len) {
    zeros += conv.width - len;
    len = conv.width;
  }
  long fill = conv.width > len ? conv.width - len : 0;
  if (!conv.left)
    out.pad(' ', fill);
  out.put(prefix, prefix_len);
  out.pad('0', zeros);
  out.put(end, n);
  if (conv.left)
    out.pad(' ', fill);
}

long parse_decimal(const char *&p)
{
  long value = 0;
  while (*p >= '0' && *p <= '9') {
    if (value < 100000000)
      value = value * 10 + (*p - '0');
    ++p;
  }
  return value;
}

Length parse_length(const char *&p)
{
  switch (*p) {
  case 'h':
    ++p;
    return *p == 'h' ? (++p, Len_hh) : Len_h;
  case 'l':
    ++p;
    return *p == 'l' ? (++p, Len_ll) : Len_l;
  case 'L':
  case 'q':
    ++p;
    return Len_ll;
  case 'z':
    ++p;
    return Len_z;
  case 'j':
    ++p;
    return Len_j;
  case 't':
    ++p;
    return Len_t;
  default:
    return Len_none;
  }
}

} // namespace

int format_vprint(Format_sink sink, void *context, const char *fmt, va_list args)
{
  va_list ap;
  va_copy(ap, args);
  Output out{sink, context, 0};
  const char *p = fmt;

  for (;;) {
    const char *literal = p;
    while (*p && *p != '%')
      ++p;
    out.put(literal, size_t(p - literal));
    if (!*p)
      break;

    const char *conversion_start = p++;
    Conversion conv;
    for (;; ++p) {
      if (*p == '-')
        conv.left = true;
      else if (*p == '0')
        conv.zero = true;
      else if (*p == ' ')
        conv.space = true;
      else if (*p == '+')
        conv.plus = true;
      else if (*p == '#')
        conv.alt = true;
      else
        break;
    }

    if (*p == '*') {
      ++p;
      int width = va_arg(ap, int);
      // A negative width from the argument list means left-justification.
      if (width < 0) {
        conv.left = true;
        conv.width = -long(width);
      } else {
        conv.width = width;
      }
    } else {
      conv.width = parse_decimal(p);
    }

    if (*p == '.') {
      ++p;
      if (*p == '*') {
        ++p;
        int prec = va_arg(ap, int);
        // A negative precision counts as none.
        conv.prec = prec < 0 ? -1 : prec;
      } else {
        conv.prec = parse_decimal(p);
      }
    }

    Length length = parse_length(p);

    char conversion = *p;
    if (conversion)
      ++p;

    switch (conversion) {
    case 'd':
    case 'i': {
      long long value;
      switch (length) {
      case Len_hh: value = static_cast<signed char>(va_arg(ap, int)); break;
      case Len_h: value = static_cast<short>(va_arg(ap, int)); break;
      case Len_l: value = va_arg(ap, long); break;
      case Len_ll: value = va_arg(ap, long long); break;
      case Len_z: value = va_arg(ap, long); break;
      case Len_j: value = va_arg(ap, intmax_t); break;
      case Len_t: value = va_arg(ap, ptrdiff_t); break;
      default: value = va_arg(ap, int); break;
      }
      // The magnitude of the most negative value is computed in unsigned arithmetic.
      unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                               : static_cast<unsigned long long>(value);
      emit_number(out, conv, magnitude, value < 0, 10, false, true);
      break;
    }
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
      unsigned long long value;
      switch (length) {
      case Len_hh: value = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
      case Len_h: value = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
      case Len_l: value = va_arg(ap, unsigned long); break;
      case Len_ll: value = va_arg(ap, unsigned long long); break;
      case Len_z: value = va_arg(ap, size_t); break;
      case Len_j: value = va_arg(ap, uintmax_t); break;
      case Len_t: value = static_cast<unsigned long>(va_arg(ap, ptrdiff_t)); break;
      default: value = va_arg(ap, unsigned); break;
      }
      unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
      emit_number(out, conv, value, false, base, conversion == 'X', false);
      break;
    }
    case 'p': {
      void *ptr = va_arg(ap, void *);
      if (ptr) {
        // glibc prints a pointer as "%#lx", sign flags included.
        Conversion as_hex = conv;
        as_hex.alt = true;
        emit_number(out, as_hex, reinterpret_cast<uintptr_t>(ptr), false, 16, false, true);
      } else {
        emit_text(out, conv, "(nil)", 5);
      }
      break;
    }
    case 'c': {
      char c = static_cast<char>(va_arg(ap, int));
      emit_text(out, conv, &c, 1);
      break;
    }
    case 's': {
      const char *s = va_arg(ap, const char *);
      if (!s) {
        // glibc prints "(null)" only where the precision leaves room for all of it.
        s = conv.prec < 0 || conv.prec >= 6 ? "(null)" : "";
      }
      size_t len = conv.prec < 0 ? strlen(s) : strnlen(s, size_t(conv.prec));
      emit_text(out, conv, s, len);
      break;
    }
    case '%':
      out.put("%", 1);
      break;
    default:
      // Unknown conversions (and a lone '%' at the end) are copied as they stand.
      out.put(conversion_start, size_t(p - conversion_start));
      break;
    }
  }

  va_end(ap);
  return out.count;
}

namespace {

struct Buffer_sink
{
  char *buf;
  size_t size;  // room including the terminating NUL
  size_t used;
};

void buffer_put(void *context, const char *text, size_t len)
{
  Buffer_sink *b = static_cast<Buffer_sink *>(context);
  if (b->size == 0)
    return;
  size_t room = b->size - 1 - b->used;
  size_t n = len < room ? len : room;
  memcpy(b->buf + b->used, text, n);
  b->used += n;
}

} // namespace

int format_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
  Buffer_sink b{buf, size, 0};
  int len = format_vprint(buffer_put, &b, fmt, args);
  if (size)
    buf[b.used] = '\0';
  return len;
}

int format_snprintf(char *buf, size_t size, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int len = format_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return len;
}
