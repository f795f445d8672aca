// Line buffering for standard output (see stream_buffer.h).
#include "stream_buffer.h"

void Stream_buffer::put(const char *text, size_t len)
{
  for (size_t i = 0; i < len; ++i) {
    _data[_used++] = text[i];
    if (text[i] == '\n' || _used == Size)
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
