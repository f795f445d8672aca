#pragma once
// printf-style formatting for the freestanding runtime.  The loader's messages are compared with
// what the host C library prints, so every conversion here gives exactly glibc's output:
// conversions d i u x X o c s p %, flags - 0 blank + #, field width and precision (also as *),
// length modifiers hh h l ll z j t.  The core writes through a sink so that output of any length
// can be passed on without an intermediate buffer.
#include <stdarg.h>
#include <stddef.h>

// Receives the formatted text in pieces, in order.  The pieces are not NUL-terminated and may
// contain NUL bytes (from "%c" with 0).
typedef void (*Format_sink)(void *context, const char *text, size_t len);

// Formats into the sink; returns the number of bytes produced.
int format_vprint(Format_sink sink, void *context, const char *fmt, va_list args);

// vsnprintf semantics: writes at most size - 1 bytes plus a NUL (nothing when size is 0) and
// returns the length the complete text would have.
int format_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int format_snprintf(char *buf, size_t size, const char *fmt, ...)
  __attribute__((format(printf, 3, 4)));
