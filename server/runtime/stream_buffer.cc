// Line buffering for standard output (see stream_buffer.h).
#include "stream_buffer.h"


void Stream_buffer::put(const char *text, size_t len)
{
  // The count is kept in a local: stores of characters may alias any member, and the loop
  // would otherwise reload it for every byte.
  size_t used = _used;
  for (const char *const end = text + len; text != end;) {
    char const c = *text++;
    _data[used++] = c;
    if (c == '\n' || used == Size) {
      _used = used;
      flush();
      used = 0;
    }
  }
  _used = used;
}

void Stream_buffer::flush()
{
  if (!_used)
    return;
  // The console reports no errors: what it was handed counts as written.
  _out(_fd, _data, _used);
  _used = 0;
}
