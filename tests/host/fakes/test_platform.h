#pragma once
// A platform for host tests: its reboot ends the exit path by throwing Rebooted, so a test can
// run code that panics and then look at what was printed and at last_exit_code.
#include <stdint.h>
#include <string>
#include "panic.h"
#include "platform.h"

struct Rebooted
{
  int code;
};

class Test_platform : public Platform_arm, public Boot_modules_image_mode
{
public:
  bool accept = true;
  unsigned init_calls = 0;
  unsigned collect_calls = 0;
  Platform_arm *current_at_init = nullptr;  // current_platform while init ran

  void init() override
  {
    ++init_calls;
    current_at_init = current_platform;
  }
  void collect_ram() override { ++collect_calls; }
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override { return accept; }
  [[noreturn]] void reboot() override { throw Rebooted{last_exit_code}; }
};

// Installs a Test_platform as current_platform for the lifetime of the object.
struct Test_platform_scope
{
  Test_platform platform;
  Platform_arm *saved;
  Test_platform_scope() : saved(current_platform) { current_platform = &platform; }
  ~Test_platform_scope() { current_platform = saved; }
};

// Runs f, which must end in the exit path; returns what it printed on stdout and sets code.
template <typename F>
std::string run_to_exit(F f, int *code = nullptr)
{
  testing::internal::CaptureStdout();
  int c = -1000;
  try {
    f();
  } catch (Rebooted const &r) {
    c = r.code;
  }
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  if (code) *code = c;
  if (c == -1000) ADD_FAILURE() << "expected the exit path, got a normal return; output:\n" << out;
  return out;
}

// Runs f, which must return normally; returns what it printed on stdout.
template <typename F>
std::string capture_stdout(F f)
{
  testing::internal::CaptureStdout();
  try {
    f();
  } catch (Rebooted const &) {
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "unexpected exit path; output:\n" << out;
    return out;
  }
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}
