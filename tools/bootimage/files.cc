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

// A name of its own for a temporary file: short, so that it fits any folder in which the
// output's own name fits (the longest file name the system allows).
std::string temporary_name()
{
  std::random_device random;
  char name[24];
  snprintf(name, sizeof name, ".bootimage-%08x", unsigned(random()));
  return name;
}

// Creates a temporary file in folder ("" or ending in '/') exclusively: a name that exists
// already, a planted link included, is never opened, and two writers never share one.  Its
// name goes to tmp; the descriptor is returned, -1 with errno on failure.
int create_temporary(const std::string &folder, std::string &tmp)
{
  for (int attempt = 0;; ++attempt) {
    tmp = folder + temporary_name();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST || attempt == 100)
      return fd;
  }
}

// Gives the unnamed file fd the name target; fails with EEXIST when target exists (nothing is
// replaced).  Through /proc, else (no /proc mounted) by the descriptor itself.
int link_unnamed(int fd, const std::string &target)
{
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  if (errno != ENOENT)
    return -1;
  return linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH);
}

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

  // The data go to an unnamed file in the output's folder (O_TMPFILE), which is linked into
  // place only once it is whole: a build killed while it writes leaves nothing behind.  Where
  // the file system has no unnamed files, a named temporary file stands in (one a failure
  // removes, a killed build leaves).
  std::string const folder = folder_of(path).empty() ? "." : folder_of(path);
  bool unnamed = true;
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  std::string tmp;
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    unnamed = false;
    fd = create_temporary(folder_of(path), tmp);
  }
  if (fd < 0)
    throw Error(os_error(path, errno));
  auto fail = [&](int e) {
    close(fd);
    if (!unnamed)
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
  // A new output is linked in under its name at once (linkat never replaces anything); one that
  // exists, or appeared meanwhile, is replaced by a rename from a temporary name.
  if (unnamed) {
    if (link_unnamed(fd, path) == 0) {
      if (close(fd) == 0)
        return;
      int e = errno;   // what was written may not have reached the file
      unlink(path.c_str());
      throw Error(os_error(path, e));
    }
    if (errno != EEXIST)
      throw fail(errno);
    for (int attempt = 0;; ++attempt) {
      tmp = folder_of(path) + temporary_name();
      if (link_unnamed(fd, tmp) == 0)
        break;
      if (errno != EEXIST || attempt == 100)
        throw fail(errno);
    }
  }
  if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    throw Error(os_error(path, e));
  }
}

} // namespace bootimage
