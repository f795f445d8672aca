// Whole-file reads and writes for the image builder.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootimage.h"

namespace bootimage {

void reserve_in_large_pages(std::vector<uint8_t> &v, size_t size)
{
  v.reserve(size);
  // Module files run to tens of MiB: in 2 MiB pages their buffer takes a few page faults
  // instead of thousands.  Only a hint; it does nothing where the kernel has no such pages.
  uintptr_t const page = 2u << 20;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(v.data()) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(v.data()) + v.capacity()) & ~(page - 1);
  if (end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}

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
  // Straight into the result, sized by fstat; a file that grows meanwhile is read to its end.
  std::vector<uint8_t> data;
  reserve_in_large_pages(data, size_t(st.st_size) + 1);
  data.resize(size_t(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == data.size())
      data.resize(got * 2);
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int e = errno;
      close(fd);
      throw Error(path + ": " + strerror(e));
    }
    if (n == 0)
      break;
    got += size_t(n);
  }
  data.resize(got);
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
