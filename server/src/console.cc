// The console layer: the UART currently serving as console, the byte output that the standard
// streams end in (every LF sent as CR LF) and blocking key input.
#include "console.h"

#include <errno.h>

#include "uart.h"

namespace {

// Not owned: every UART object is a static object that lives for the whole run.
Uart *console_uart;

} // namespace

void set_stdout_uart(Uart *uart) { console_uart = uart; }

Uart *stdout_uart() { return console_uart; }

ssize_t console_write(int fd, const void *buffer, size_t count)
{
  // With the console off, output is dropped and counts as written, whatever the descriptor.
  if (!console_uart)
    return ssize_t(count);
  if (fd != 1 && fd != 2) {
    errno = EBADF;
    return -1;
  }
  const char *bytes = static_cast<const char *>(buffer);
  for (size_t i = 0; i < count; ++i) {
    // One blocking one-byte write per byte; the UART's result is of no use here.
    if (bytes[i] == '\n')
      console_uart->write("\r", 1, true);
    console_uart->write(&bytes[i], 1, true);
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
