// The time a build stands for, so that the same commit gives the same image on any machine and
// at any hour: SOURCE_DATE_EPOCH when set, else the time of the commit checked out where the
// input lies, else (outside a git tree, or without git) a fixed time.  Never the clock.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bootimage.h"

namespace bootimage {

bool source_date_epoch(time_t &t)
{
  const char *epoch = getenv("SOURCE_DATE_EPOCH");
  if (!epoch)
    return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long secs = strtoull(epoch, &end, 10);
  t = time_t(secs);
  struct tm tm;
  if (!*epoch || *end || errno || epoch[0] == '-' || uint64_t(t) != secs || !gmtime_r(&t, &tm))
    throw Error(std::string("SOURCE_DATE_EPOCH: '") + epoch + "' is not a number of seconds");
  return true;
}

namespace {

constexpr int git_wait_ms = 10000;  // a local "git log" answers at once

// What "git -C folder log -1 --format=%ct" prints, or "" when it fails or is not there.
std::string git_commit_time(const std::string &folder)
{
  int out[2];
  if (pipe(out) != 0)
    return "";
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]), close(out[1]);
    return "";
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 2), dup2(out[1], 1);
    close(out[0]), close(out[1]);
    execlp("git", "git", "-C", folder.c_str(), "log", "-1", "--format=%ct", (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  bool timed_out = false;
  for (;;) {
    struct pollfd p = {out[0], POLLIN, 0};
    int r = poll(&p, 1, git_wait_ms);
    if (r == 0) {
      timed_out = true;
      break;
    }
    if (r < 0 && errno == EINTR)
      continue;
    char buf[64];
    ssize_t n = r > 0 ? read(out[0], buf, sizeof buf) : -1;
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buf, size_t(n));
  }
  close(out[0]);
  if (timed_out)
    kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    throw Error("git log in " + folder + " gave no commit time within " + std::to_string(git_wait_ms / 1000) +
                " s; set SOURCE_DATE_EPOCH");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

} // namespace

time_t build_time(const std::string &folder)
{
  time_t t;
  if (source_date_epoch(t))
    return t;
  std::string const commit = git_commit_time(folder.empty() ? "." : folder);
  char *end = nullptr;
  unsigned long long secs = strtoull(commit.c_str(), &end, 10);
  if (commit.empty() || *end || commit[0] == '-')
    return fixed_build_time;
  return time_t(secs);
}

} // namespace bootimage
