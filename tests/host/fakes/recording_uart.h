#pragma once
// A console UART for host tests: records every write call (text, count, blocking flag), counts
// flush calls and hands out scripted key codes from get_char.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "uart.h"

class Recording_uart : public Uart
{
public:
  struct Write_call
  {
    std::string text;
    unsigned long count;
    bool blocking;
    bool operator==(Write_call const &o) const
    {
      return text == o.text && count == o.count && blocking == o.blocking;
    }
  };

  std::vector<Write_call> writes;
  // Results of successive get_char calls; -1 once exhausted.
  std::deque<int> keys;
  std::vector<bool> get_char_blocking;  // the flag of every get_char call
  unsigned flushes = 0;                 // flush calls
  std::function<void()> on_flush;       // called by each flush, when set

  // All bytes written, in order.
  std::string wire() const
  {
    std::string s;
    for (auto const &w : writes) s += w.text;
    return s;
  }

  bool start(const Register_block *r) override { regs = r; return true; }
  void shutdown() override {}
  bool change_mode(unsigned, unsigned) override { return true; }
  int get_char(bool blocking) override
  {
    get_char_blocking.push_back(blocking);
    if (keys.empty()) return -1;
    int c = keys.front();
    keys.pop_front();
    return c;
  }
  bool char_avail() override { return !keys.empty(); }
  int write(const char *s, unsigned long count, bool blocking) override
  {
    writes.push_back({std::string(s, count), count, blocking});
    return int(count);
  }
  bool enable_rx_irq(bool) override { return false; }
  void flush() override
  {
    ++flushes;
    if (on_flush) on_flush();
  }
};

// Registers a Recording_uart as the console for the lifetime of the object.
struct Console_scope
{
  Recording_uart uart;
  Uart *saved;
  Console_scope() : saved(stdout_uart()) { set_stdout_uart(&uart); }
  ~Console_scope() { set_stdout_uart(saved); }
};
