// Whole-file reads and writes for the image builder.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootimage.h"

namespace bootimage {

std::vector<uint8_t> read_file(const std::string &path)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Error(path + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    close(fd);
    throw Error(path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : e ? strerror(e) : "not a regular file"));
  }
  std::vector<uint8_t> data;
  data.reserve(size_t(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int e = errno;
      close(fd);
      throw Error(path + ": " + strerror(e));
    }
    if (n == 0)
      break;
    data.insert(data.end(), buf, buf + n);
  }
  close(fd);
  return data;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
  std::string tmp = path + ".tmp-bootimage";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw Error(path + ": " + strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      unlink(tmp.c_str());
      throw Error(path + ": " + strerror(e));
    }
    done += size_t(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    throw Error(path + ": " + strerror(e));
  }
}

} // namespace bootimage
