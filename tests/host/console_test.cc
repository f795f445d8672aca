// The console layer (byte output with CR LF, descriptor check, key input) and the console
// stream with the delete diagnostic.
#include <errno.h>
#include <limits.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "console.h"
#include "console_ostream.h"
#include "recording_uart.h"
#include "runtime.h"

namespace {

using Call = Recording_uart::Write_call;

TEST(ConsoleWrite, RunsBetweenLineFeedsGoOutWholeAndLfAsCrLf)
{
  struct Case
  {
    std::string in;
    std::vector<std::string> out;  // one entry per blocking UART call
  };
  const Case cases[] = {
    {"a\nb", {"a", "\r\n", "b"}},
    {"ab\ncd\n", {"ab", "\r\n", "cd", "\r\n"}},
    {"\r\n", {"\r", "\r\n"}},
    {"\n\n", {"\r\n", "\r\n"}},
    {std::string("x\0y", 3), {std::string("x\0y", 3)}},  // the count rules, not NUL
    {"", {}},
  };
  for (int fd : {1, 2}) {
    for (auto const &c : cases) {
      Console_scope console;
      EXPECT_EQ(ssize_t(c.in.size()), console_write(fd, c.in.data(), c.in.size()));
      std::vector<Call> want;
      for (auto const &s : c.out) want.push_back({s, s.size(), true});
      EXPECT_EQ(want, console.uart.writes) << "fd " << fd << ", input of " << c.in.size();
      EXPECT_EQ(0u, console.uart.flushes);
    }
  }
}

// The UARTs return with bytes still in their FIFOs: a console change and console_flush wait
// for the transmitter, nothing else does.
TEST(ConsoleFlush, AtAConsoleChangeAndOnRequest)
{
  Console_scope console;
  Recording_uart other;
  console_write(1, "x\n", 2);
  set_stdout_uart(&console.uart);
  EXPECT_EQ(0u, console.uart.flushes);
  set_stdout_uart(&other);
  EXPECT_EQ(1u, console.uart.flushes);
  console_flush();
  EXPECT_EQ(1u, other.flushes);
  set_stdout_uart(nullptr);  // switched off: the device sends what it holds, nothing follows
  EXPECT_EQ(1u, other.flushes);
  console_flush();  // no console: nothing to wait for
  set_stdout_uart(&console.uart);
  EXPECT_EQ(1u, console.uart.flushes);
}

TEST(ConsoleWrite, BadDescriptorFailsOnlyWithAConsole)
{
  Uart *saved = stdout_uart();
  set_stdout_uart(nullptr);
  errno = 0;
  // The no-console check comes first: even a bad descriptor counts as written.
  EXPECT_EQ(3, console_write(3, "abc", 3));
  EXPECT_EQ(0, errno);
  set_stdout_uart(saved);

  Console_scope console;
  EXPECT_EQ(-1, console_write(3, "abc", 3));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, console_write(0, "abc", 3));
  EXPECT_TRUE(console.uart.writes.empty());
}

TEST(ConsoleWrite, SwitchedOffConsoleGetsNothing)
{
  Console_scope console;
  console_write(1, "x", 1);
  set_stdout_uart(nullptr);
  EXPECT_EQ(nullptr, stdout_uart());
  EXPECT_EQ(5, console_write(1, "lost\n", 5));
  EXPECT_EQ("x", console.uart.wire());
}

TEST(ConsoleGetchar, PollsWithoutBlockingUntilAKeyArrives)
{
  Console_scope console;
  console.uart.keys = {-1, -1, 'k', 'z'};
  EXPECT_EQ('k', console_getchar());
  EXPECT_EQ((std::vector<bool>{false, false, false}), console.uart.get_char_blocking);
  // Values other than -1 are keys too, including 0.
  console.uart.keys = {0};
  EXPECT_EQ(0, console_getchar());

  set_stdout_uart(nullptr);
  EXPECT_EQ(-1, console_getchar());
}

// Records each write call of the stream.
struct Capturing_ostream : Console_ostream
{
  std::vector<std::string> calls;
  void write(const char *s, unsigned len) override { calls.emplace_back(s, len); }
};

TEST(ConsoleOstream, IntegersInOneWriteInTheCurrentBase)
{
  Capturing_ostream os;
  os << 0 << -42 << 42u << LLONG_MIN << ULLONG_MAX;
  os << console_hex << 0 << -42 << 0xdeadbeefUL << ULLONG_MAX << LLONG_MIN;
  EXPECT_EQ((std::vector<std::string>{"0", "-42", "42", "-9223372036854775808",
                                      "18446744073709551615", "0", "-2a", "deadbeef",
                                      "ffffffffffffffff", "-8000000000000000"}),
            os.calls);
}

TEST(ConsoleOstream, OnlyBases10And16AreAccepted)
{
  Capturing_ostream os;
  EXPECT_EQ(10, os.base);
  os << console_hex << Console_ostream::Base{8} << 255;
  EXPECT_EQ(16, os.base);
  os << Console_ostream::Base{2} << console_dec << Console_ostream::Base{0} << 255;
  EXPECT_EQ(10, os.base);
  EXPECT_EQ((std::vector<std::string>{"ff", "255"}), os.calls);
}

TEST(ConsoleOstream, DeleteDiagnosticGoesToTheConsoleAndRestoresDecimal)
{
  Console_scope console;
  void *object = reinterpret_cast<void *>(0x1234abcdUL);
  report_delete(object);
  console_out->base = 16;  // left in hex by someone: the size still prints in decimal
  report_delete(object, 24);
  EXPECT_EQ("cxa pure delete operator called for object @1234abcd\r\n"
            "cxa pure delete operator called for object @1234abcd size 24\r\n",
            console.uart.wire());
  EXPECT_EQ(10, console_out->base);
}

} // namespace
