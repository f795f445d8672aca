#pragma once
// A UART written through nothing but its registers: no driver object, no virtual call and no
// data of the loader's, so that it works where nothing else can be trusted (before the image is
// relocated, before a console exists, inside the exception report).  Every wait is bounded.
#include <stdint.h>

enum class Bare_uart : uint32_t
{
  none,
  mini_uart,  // the Raspberry Pi 3/4 auxiliary mini UART: 16550 registers 4 bytes apart
  pl011,
};

// Sends text, each line feed as CR LF; a transmitter that stays full drops the rest.
void bare_uart_write(Bare_uart kind, uint64_t base, const char *text);
// Waits, bounded, until the transmitter has sent everything.
void bare_uart_drain(Bare_uart kind, uint64_t base);
