#pragma once
// The console layer: one pointer to the UART that serves as console, the byte output that
// standard output and standard error end in, and blocking key input.
#include <stddef.h>
#include <sys/types.h>

class Uart;

// A further output of the same text: the screen, the log kept for the kernel.  It gets what
// standard output and standard error write, as they write it (LF alone, not CR LF), also while
// no UART serves as console.
struct Console_sink
{
  virtual void put(const char *text, size_t count) = 0;
protected:
  ~Console_sink() = default;
};
enum class Sink_slot : unsigned { Log, Screen, Count };
// Makes sink the output of slot; null takes the slot's output away.
void set_console_sink(Sink_slot slot, Console_sink *sink);
// Whether output goes anywhere: a UART or a sink.
bool console_listening();

// Makes uart the console; null switches the console off (output is dropped from then on).  The
// previous console's transmitter is flushed first when another UART takes its place.
void set_stdout_uart(Uart *uart);
// The current console, null when off.
Uart *stdout_uart();

// The output primitive of the standard streams (on the target, write() forwards here): every
// LF is sent as CR LF, each run of bytes between line feeds in one blocking UART write; with no
// console the bytes are dropped and count is returned.  The sinks get the same bytes first
// (descriptors 1 and 2 only).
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
