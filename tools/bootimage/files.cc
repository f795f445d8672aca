// Whole-file reads and writes for the image builder.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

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

namespace {

std::string os_error(const std::string &path, int e) { return path + ": " + strerror(e); }

} // namespace

std::string folder_of(const std::string &path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_name(const std::string &path)
{
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Opens path for reading: a regular file of at most max_size bytes (the size is checked before
// anything is read, so that a file of gigabytes is refused at once); its size goes to *size.
int open_regular(const std::string &path, uint64_t max_size, uint64_t *size)
{
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Error(os_error(path, errno));
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    close(fd);
    throw Error(path + ": " + (S_ISDIR(st.st_mode) ? "is a directory" : e ? strerror(e) : "not a regular file"));
  }
  if (uint64_t(st.st_size) > max_size) {
    close(fd);
    throw Error(path + ": " + std::to_string(st.st_size) + " bytes, larger than " + std::to_string(max_size) + " bytes");
  }
  *size = uint64_t(st.st_size);
  return fd;
}

} // namespace

uint64_t file_size(const std::string &path, uint64_t max_size)
{
  uint64_t size = 0;
  close(open_regular(path, max_size, &size));
  return size;
}

std::vector<uint8_t> read_file(const std::string &path, uint64_t max_size)
{
  uint64_t size = 0;
  int fd = open_regular(path, max_size, &size);
  // Straight into the result, sized by fstat; a file that grows meanwhile is read to its end,
  // but never beyond the limit.
  std::vector<uint8_t> data;
  reserve_in_large_pages(data, size_t(size) + 1);
  data.resize(size_t(size) + 1);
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
      throw Error(os_error(path, e));
    }
    if (n == 0)
      break;
    got += size_t(n);
    if (got > max_size) {
      close(fd);
      throw Error(path + ": grew past " + std::to_string(max_size) + " bytes while it was read");
    }
  }
  data.resize(got);
  close(fd);
  return data;
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
  // Only a regular file is replaced: a link, a device, a pipe or a folder at path is left alone.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode))
      throw Error(path + ": " +
                  (S_ISLNK(st.st_mode)   ? "is a symbolic link"
                   : S_ISDIR(st.st_mode) ? "is a directory"
                                         : "not a regular file") +
                  "; only a regular file is replaced");
  } else if (errno != ENOENT) {
    throw Error(os_error(path, errno));
  }

  // A temporary file of its own in the output's folder (so that the rename stays on one file
  // system), created exclusively: a name that exists already, a planted link included, is never
  // opened, and two writers to one output never share a temporary file.
  std::string tmp;
  int fd = -1;
  std::random_device random;
  for (int attempt = 0; fd < 0; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%08x", unsigned(random()));
    tmp = folder_of(path) + "." + base_name(path) + ".tmp-" + suffix;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt == 100))
      throw Error(os_error(path, errno));
  }
  auto fail = [&](int e) {
    close(fd);
    unlink(tmp.c_str());
    return Error(os_error(path, e));
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw fail(n < 0 ? errno : ENOSPC);
    done += size_t(n);
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    throw Error(os_error(path, e));
  }
}

} // namespace bootimage
