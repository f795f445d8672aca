#pragma once
// What every fuzz target shares: the loader's exit path turned into a normal end of the run
// (a panic or a failed assertion is a correct answer to bad input), RAM at fixed addresses so
// that addresses read from the input are pointers as on the board, address-sanitizer poisoning
// of the memory the code under test must not touch, invariant checks, and silence on stdout.
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sanitizer/asan_interface.h>

#include "boot_modules.h"
#include "panic.h"
#include "platform.h"
#include "region.h"

namespace fuzz {

// Thrown by the platform's reboot: the run ended in the loader's exit path.
struct Exit_path
{
};

class Platform : public Platform_arm, public Boot_modules_image_mode
{
public:
  void init() override {}
  void collect_ram() override {}
  Boot_modules_image_mode &modules() override { return *this; }
  bool probe() override { return true; }
  [[noreturn]] void reboot() override { throw Exit_path{}; }
};

// The one platform of a fuzzing process: the loader's current platform and module store.
inline Platform platform;

// Runs f; true when it returned, false when it ended in the exit path.
template <typename F>
bool run(F f)
{
  try {
    f();
    return true;
  } catch (Exit_path const &) {
    return false;
  }
}

// The loader runs on a 64 KiB stack.  Sanitized frames are larger, so a run gets 256 KiB on a
// thread of its own: an input that makes the code recurse as deep as the input says overflows
// it, and the sanitizer reports the overflow.
template <typename F>
void on_loader_stack(F f)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void *call) -> void * {
    (*static_cast<F *>(call))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &f))
    abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A broken invariant is a finding: report it and abort, so that the fuzzer keeps the input.
inline void check(bool ok, const char *what)
{
  if (ok)
    return;
  fprintf(stderr, "fuzz: invariant broken: %s\n", what);
  abort();
}

// The loader prints a lot; the runs are faster without it.  FUZZ_VERBOSE=1 keeps it, unbuffered,
// so that what was printed before a crash is seen.
inline void silence_stdout()
{
  if (getenv("FUZZ_VERBOSE")) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    return;
  }
  int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    fflush(stdout);
    dup2(fd, 1);
    close(fd);
  }
}

// Memory at a fixed address for the whole fuzzing process.  The address must lie below
// 0x7fff8000: above it AddressSanitizer keeps its shadow memory on x86-64.
inline uint8_t *map_ram(uint64_t addr, uint64_t size)
{
  void *p = mmap(reinterpret_cast<void *>(addr), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != reinterpret_cast<void *>(addr)) {
    fprintf(stderr, "fuzz: cannot map RAM at 0x%lx\n", (unsigned long)addr);
    abort();
  }
  return static_cast<uint8_t *>(p);
}

// Start of a loader fuzz target: stdout silenced, the platform installed, RAM mapped (none when
// size is 0).
inline void start_loader_target(uint64_t ram, uint64_t size)
{
  silence_stdout();
  if (size)
    map_ram(ram, size);
  current_platform = &platform;
}

// [begin, end): the code under test must not read or write there until unpoisoned.
inline void poison(uint64_t begin, uint64_t end)
{
  if (begin < end)
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(begin), end - begin);
}
inline void unpoison(uint64_t begin, uint64_t end)
{
  if (begin < end)
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(begin), end - begin);
}

// Empty RAM and regions lists (the loader's lists are global and outlive a run).
inline void fresh_region_lists()
{
  ram_list.init(ram_list_storage, ram_list_capacity, "RAM");
  regions_list.init(regions_list_storage, regions_list_capacity, "regions");
}

// The regions list is kept in ascending order; entries added with overlaps forbidden never
// share an address.
inline void check_regions_sorted(Region_list &list, bool disjoint)
{
  Region const *prev = nullptr;
  for (Region const &r : list) {
    check(r.begin() <= r.end(), "a region ends before it begins");
    if (prev) {
      check(prev->begin() <= r.begin(), "region list out of order");
      if (disjoint)
        check(!prev->overlaps(r), "regions overlap");
    }
    prev = &r;
  }
}

} // namespace fuzz
