// The exit path: panic, failed assertions and the exit procedure all end in a key prompt and a
// reset of the machine by the current platform.
#include <stdarg.h>
#include <stdio.h>

#include "console.h"
#include "panic.h"
#include "platform.h"

int last_exit_code;

const char exit_prompt[] = "\n\e[1mKey press reboots...\e[m";
const char exit_rebooting[] = "Rebooting.\n\n";

void panic(const char *fmt, ...)
{
  va_list args;
  va_start(args, fmt);
  vprintf(fmt, args);
  va_end(args);
  putchar('\n');
  boot_exit(1);
}

void assert_fail(const char *expr, const char *file, unsigned line, const char *function)
{
  printf("%s:%u: %s: Assertion `%s' failed.\n", file, line, function ? function : "?function?",
         expr);
  panic("Assertion");
}

void boot_exit(int code)
{
  last_exit_code = code;
  puts(exit_prompt);
  console_getchar();
  fputs(exit_rebooting, stdout);
  platform_reboot();
}

void platform_reboot()
{
  fflush(stdout);
  platform_reset_now();
}

void platform_reset_now()
{
  // What the UART's FIFO still holds would be lost in the reset.
  console_wait_sent();
  if (current_platform)
    current_platform->reboot();
  stop(nullptr);
}

void stop(const char *line)
{
  if (line)
    puts(line);
  fflush(stdout);
  for (;;)
    ;
}
