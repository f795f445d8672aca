// The standard I/O of the freestanding target: formatted output to standard output
// (line-buffered, 256 bytes) and standard error (unbuffered), both ending in the console layer;
// plus write, exit and abort, which the C library would otherwise provide.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "console.h"
#include "format.h"
#include "panic.h"
#include "stream_buffer.h"

namespace {

// The FILE objects are only identities: the streams are told apart by address.
FILE stdin_file, stdout_file, stderr_file;

// Constant-initialised, so printf works before the static initialisers have run.
Stream_buffer stdout_buffer(1, console_write);

void stdout_sink(void *, const char *text, size_t len) { stdout_buffer.put(text, len); }

// Standard error is unbuffered: each piece goes straight to the console.
void stderr_sink(void *, const char *text, size_t len) { console_write(2, text, len); }

// Other streams (stdin) take no output.
void null_sink(void *, const char *, size_t) {}

// With no output at all (no console yet and no sink) output has nowhere to go: it is not even
// formatted.
Format_sink sink_of(FILE *stream)
{
  if (!console_listening())
    return null_sink;
  if (stream == &stdout_file)
    return stdout_sink;
  if (stream == &stderr_file)
    return stderr_sink;
  return null_sink;
}

} // namespace

extern "C" {

FILE *stdin = &stdin_file;
FILE *stdout = &stdout_file;
FILE *stderr = &stderr_file;

ssize_t write(int fd, const void *buffer, size_t count) { return console_write(fd, buffer, count); }

int vfprintf(FILE *stream, const char *fmt, va_list args)
{
  Format_sink const sink = sink_of(stream);
  return sink == null_sink ? 0 : format_vprint(sink, nullptr, fmt, args);
}

int fprintf(FILE *stream, const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = vfprintf(stream, fmt, args);
  va_end(args);
  return n;
}

int vprintf(const char *fmt, va_list args) { return vfprintf(stdout, fmt, args); }

int printf(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  int n = vfprintf(stdout, fmt, args);
  va_end(args);
  return n;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept
{
  return format_vsnprintf(buf, size, fmt, args);
}

int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept
{
  va_list args;
  va_start(args, fmt);
  int n = format_vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
  sink_of(stream)(nullptr, static_cast<const char *>(data), size * count);
  return count;
}

int fputs(const char *s, FILE *stream)
{
  Format_sink const sink = sink_of(stream);
  if (sink == null_sink)
    return 1;
  size_t len = 0;
  while (s[len])
    ++len;
  sink(nullptr, s, len);
  return 1;
}

int puts(const char *s)
{
  fputs(s, stdout);
  stdout_sink(nullptr, "\n", 1);
  return 1;
}

int fputc(int c, FILE *stream)
{
  char byte = static_cast<char>(c);
  sink_of(stream)(nullptr, &byte, 1);
  return static_cast<unsigned char>(byte);
}

int putc(int c, FILE *stream) { return fputc(c, stream); }

int putchar(int c) { return fputc(c, stdout); }

// Only standard output has a buffer; null flushes every stream, as in C.
int fflush(FILE *stream)
{
  if (!stream || stream == &stdout_file)
    stdout_buffer.flush();
  return 0;
}

void exit(int code) noexcept { boot_exit(code); }

void abort() noexcept { panic("abort"); }

}
