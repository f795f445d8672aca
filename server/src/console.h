#pragma once
// The console layer: one pointer to the UART that serves as console, the byte output that
// standard output and standard error end in, and blocking key input.
#include <stddef.h>
#include <sys/types.h>

class Uart;

// Makes uart the console; null switches the console off (output is dropped from then on).
void set_stdout_uart(Uart *uart);
// The current console, null when off.
Uart *stdout_uart();

// The output primitive of the standard streams (on the target, write() forwards here): every
// LF is sent as CR LF; with no console the bytes are dropped and count is returned.
ssize_t console_write(int fd, const void *buffer, size_t count);

// Waits for one character from the console; -1 at once when there is none.
int console_getchar();
