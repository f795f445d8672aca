// The console layer: the UART currently serving as console, the byte output that the standard
// streams end in (every LF sent as CR LF) and blocking key input.
#include "console.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "uart.h"

namespace {

// Not owned: every UART object is a static object that lives for the whole run.
Uart *console_uart;
Console_sink *sinks[unsigned(Sink_slot::Count)];

void feed_sinks(const void *buffer, size_t count)
{
  for (Console_sink *s : sinks)
    if (s)
      s->put(static_cast<const char *>(buffer), count);
}

} // namespace

void set_stdout_uart(Uart *uart)
{
  // Switching the console off needs no wait: the device sends what it holds, and nothing
  // follows it.
  if (console_uart && uart && console_uart != uart)
    console_uart->flush();
  console_uart = uart;
}

void console_flush()
{
  fflush(stdout);
  console_wait_sent();
}

void console_wait_sent()
{
  if (console_uart)
    console_uart->flush();
}

Uart *stdout_uart() { return console_uart; }

void set_console_sink(Sink_slot slot, Console_sink *sink) { sinks[unsigned(slot)] = sink; }

bool console_listening()
{
  if (console_uart)
    return true;
  for (Console_sink *s : sinks)
    if (s)
      return true;
  return false;
}

ssize_t console_write(int fd, const void *buffer, size_t count)
{
  if (fd == 1 || fd == 2)
    feed_sinks(buffer, count);
  // With the console off, output is dropped and counts as written, whatever the descriptor.
  if (!console_uart)
    return ssize_t(count);
  if (fd != 1 && fd != 2) {
    errno = EBADF;
    return -1;
  }
  // Blocking writes; the UART's result is of no use here.
  const char *bytes = static_cast<const char *>(buffer);
  for (size_t left = count; left;) {
    const char *lf = static_cast<const char *>(memchr(bytes, '\n', left));
    size_t const run = lf ? size_t(lf - bytes) : left;
    if (run)
      console_uart->write(bytes, run, true);
    if (!lf)
      break;
    console_uart->write("\r\n", 2, true);
    bytes += run + 1;
    left -= run + 1;
  }
  return ssize_t(count);
}

int console_getchar()
{
  if (!console_uart)
    return -1;
  // No time-out: the loader waits for a key as long as it takes.
  for (;;) {
    int c = console_uart->get_char(false);
    if (c != -1)
      return c;
  }
}
