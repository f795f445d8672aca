#pragma once
// Code that must stop for good (spin, never return) run in a child process: what it printed
// until it stopped, and how the child ended.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <string>

struct Stop_seen
{
  std::string out;
  int status;
  // The child was still there when it was killed: it had stopped, not returned or crashed.
  bool stopped() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

// Runs stop in a child process and reads what it prints (want: the text expected, read until
// it is complete or nothing more comes for a while), then kills the child.  A stop that returns
// ends the child with status 0; a write where the stop must not write kills it by another
// signal first.  The bounded wait decides only the passing case: a fault shows as soon as the
// child ends or prints more.
inline Stop_seen run_until_stopped(std::function<void()> const &stop, std::string const &want)
{
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0)
    return {"pipe failed", 0};
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0)
    return {"fork failed", 0};
  if (pid == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], 1);
    stop();
    fflush(stdout);
    _exit(0);
  }
  close(pipe_fds[1]);
  Stop_seen seen{"", 0};
  char buf[256];
  for (;;) {
    pollfd p = {pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, seen.out.size() < want.size() ? 10000 : 300) <= 0)
      break;
    ssize_t n = read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0)
      break;
    seen.out.append(buf, size_t(n));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &seen.status, 0);
  close(pipe_fds[0]);
  return seen;
}
