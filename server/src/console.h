#pragma once
// The console layer: one pointer to the UART that serves as console, the byte output that
// standard output and standard error end in, and blocking key input.
#include <stddef.h>
#include <sys/types.h>

class Uart;

// Makes uart the console; null switches the console off (output is dropped from then on).  The
// previous console's transmitter is flushed first when another UART takes its place.
void set_stdout_uart(Uart *uart);
// The current console, null when off.
Uart *stdout_uart();

// The output primitive of the standard streams (on the target, write() forwards here): every
// LF is sent as CR LF, each run of bytes between line feeds in one blocking UART write; with no
// console the bytes are dropped and count is returned.
ssize_t console_write(int fd, const void *buffer, size_t count);

// Sends what standard output holds and waits until the console's transmitter has put every
// byte on the wire (bounded).  The UARTs fill their FIFOs and return, so output still in a
// FIFO is lost when the console changes, the machine resets or the kernel takes the UART:
// every such place calls this first.
void console_flush();
// The same without standard output's buffer: only the wait for the transmitter (for the
// exception report's reset, which must not depend on the stdio buffers).
void console_wait_sent();

// Waits for one character from the console; -1 at once when there is none.
int console_getchar();
