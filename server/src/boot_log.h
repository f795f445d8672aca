#pragma once
// The loader's log kept for the kernel: every byte standard output and standard error write
// (also under "-noserial", which only silences the UART), kept in the loader's own memory while
// it runs and handed to the root task as the internal module ".log" just before the kernel
// entry.  It is bounded: text that does not fit is left out from the first line that does not
// fit whole on, and the cut marker ends the log instead.
#include <stddef.h>
#include <stdint.h>

#include "boot_modules.h"
#include "console.h"

// The line that ends a log that was cut.
extern const char boot_log_cut_marker[];

class Boot_log : public Console_sink
{
public:
  // The most bytes kept, the marker included: three pages, as a boot of 127 modules logs
  // about 10 KiB.  (The buffer is part of the loader's file, which U-Boot's removable-media
  // boot on QEMU's raspi3b loads below its own device tree: every page counts.)
  static constexpr size_t capacity = 12288;

  void put(const char *text, size_t count) override;
  const char *text() const { return _text; }
  size_t size() const { return _used; }
  bool cut() const { return _cut; }
  // Nothing more is kept (the log has been handed over).
  void freeze() { _frozen = true; }
  void reset();

private:
  char _text[capacity];
  size_t _used = 0;
  size_t _line_end = 0;   // one past the last LF kept
  bool _cut = false;
  bool _frozen = false;
};

extern Boot_log boot_log;

// The internal module ".log": fill_entry places a Root region for the whole capacity (the
// entry covers nothing yet, since the log goes on); hand_over copies the log there, sets the
// entry's end and freezes the log.
struct Log_module : Internal_module
{
  Log_module() : Internal_module(".log") {}
  void fill_entry(Module_entry *entry) override;
  void hand_over(Boot_log &log);

  Module_entry *entry = nullptr;
  uint64_t place = 0;
};

extern Log_module log_module;
