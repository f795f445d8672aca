// The log kept for the kernel, and its hand-over as the module ".log".
#include "boot_log.h"

#include <stdio.h>
#include <string.h>

#include "region.h"

const char boot_log_cut_marker[] = "[the rest of the loader's log did not fit]\n";

Boot_log boot_log;
Log_module log_module;

namespace {

constexpr size_t marker_size = sizeof(boot_log_cut_marker) - 1;

// One past the last LF of [text, text + count), 0 without one.
size_t past_last_lf(const char *text, size_t count)
{
  while (count && text[count - 1] != '\n')
    --count;
  return count;
}

} // namespace

void Boot_log::put(const char *text, size_t count)
{
  if (_frozen || _cut)
    return;
  size_t const room = capacity - marker_size - _used;
  if (count <= room) {
    memcpy(_text + _used, text, count);
    if (size_t lf = past_last_lf(text, count))
      _line_end = _used + lf;
    _used += count;
    return;
  }
  // Whole lines only: what fits up to its last LF, then the marker.
  size_t const lf = past_last_lf(text, room);
  memcpy(_text + _used, text, lf);
  if (lf)
    _line_end = _used + lf;
  memcpy(_text + _line_end, boot_log_cut_marker, marker_size);
  _used = _line_end + marker_size;
  _cut = true;
}

void Boot_log::reset()
{
  _used = _line_end = 0;
  _cut = _frozen = false;
}

void Log_module::fill_entry(Module_entry *e)
{
  entry = e;
  e->mod_start = e->mod_end = 0;
  uint64_t size = Boot_log::capacity;
  place = boot_memory.find_free_ram(size, 0, ~0ull, 12, Boot_memory::any_node);
  if (!place) {
    puts("  WARNING: no RAM for the log kept for the kernel; its module stays empty");
    return;
  }
  boot_memory.claim(place, place + size - 1, "the log kept for the kernel");
  regions_list.add(Region::start_size(place, size, ".log", Region::Root,
                                      Region::root_task_sub_type));
  e->mod_start = e->mod_end = place;
}

void Log_module::hand_over(Boot_log &log)
{
  log.freeze();
  if (!entry || !place)
    return;
  memcpy(reinterpret_cast<void *>(uintptr_t(place)), log.text(), log.size());
  entry->mod_end = place + log.size();
}
