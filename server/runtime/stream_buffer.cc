// Line buffering for standard output (see stream_buffer.h).
#include "stream_buffer.h"

#include <string.h>

void Stream_buffer::put(const char *text, size_t len)
{
  while (len) {
    // Up to the first line feed or as much as fits, whichever is less, in one copy.
    size_t const room = Size - _used;
    size_t n = len < room ? len : room;
    const void *lf = memchr(text, '\n', n);
    if (lf)
      n = size_t(static_cast<const char *>(lf) - text) + 1;
    memcpy(_data + _used, text, n);
    _used += n;
    text += n;
    len -= n;
    if (lf || _used == Size)
      flush();
  }
}

void Stream_buffer::flush()
{
  if (!_used)
    return;
  // The console reports no errors: what it was handed counts as written.
  _out(_fd, _data, _used);
  _used = 0;
}
