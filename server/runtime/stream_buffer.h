#pragma once
// The output buffer of the runtime's standard output: line-buffered, 256 bytes.  Bytes collect
// until a line feed arrives or the buffer is full, then the buffer goes out in one write call.
// Kept apart from the C library entry points so that the host tests can drive it.
#include <stddef.h>
#include <sys/types.h>

class Stream_buffer
{
public:
  typedef ssize_t (*Write_fn)(int fd, const void *data, size_t count);
  enum { Size = 256 };

  // constexpr, so that a static Stream_buffer needs no static initialiser and works from the
  // very first output on.
  constexpr Stream_buffer(int fd, Write_fn out) : _fd(fd), _out(out), _used(0), _data{} {}

  // Buffers the bytes; flushes after each line feed and whenever the buffer fills up.
  void put(const char *text, size_t len);
  // Writes out what is buffered.
  void flush();
  size_t pending() const { return _used; }

private:
  int _fd;
  Write_fn _out;
  size_t _used;
  char _data[Size];
};
