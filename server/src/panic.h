#pragma once
// The loader's single way to give up: message, key prompt, reboot.  Nothing here returns.

#define WZ_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Prints the formatted message and a newline, then ends the boot with code 1.
[[noreturn]] void panic(const char *fmt, ...) WZ_PRINTF(1, 2);

// Prints "FILE:LINE: FUNCTION: Assertion `EXPR' failed." and panics with "Assertion".
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned line,
                              const char *function);

// The exit procedure: key prompt, one key, "Rebooting.", platform reset.  Named boot_exit
// because the C library's exit is a different thing on the host, where the core is tested; on
// the target the runtime's exit() forwards here.  The code is recorded (for tests) and ignored.
[[noreturn]] void boot_exit(int code);

// Resets the machine through the current platform; stops should that return.
[[noreturn]] void platform_reboot();
// The same without flushing standard output first: the exception report's reset, which must
// not depend on the stdio buffers.
[[noreturn]] void platform_reset_now();

// The exit procedure's prompt (a newline follows it) and its last words.
extern const char exit_prompt[];
extern const char exit_rebooting[];

// Prints line and a newline (nothing when it is null), flushes the console and stops this CPU
// for good: the end of every path that has nothing left to try (a reset that did not reset the
// machine, no platform found).
[[noreturn]] void stop(const char *line);

// Said by a platform that knows no way to reset the machine, before it stops.
constexpr const char no_reset_method[] = "No reset method known for this machine: stopped.";

// The code handed to the last boot_exit (observable by host tests; no meaning on the target).
extern int last_exit_code;

// Assertion with the expression text, source file name and line stated explicitly: the loader's
// messages name the file and line, so they must not change when the code around them moves.
#define WZ_ASSERT_AT(cond, text, file, line) \
  ((cond) ? (void)0 : assert_fail(text, file, line, __PRETTY_FUNCTION__))

// Assertion whose text is the expression itself, reported with the current line.
#define WZ_ASSERT(cond, file) WZ_ASSERT_AT(cond, #cond, file, __LINE__)
