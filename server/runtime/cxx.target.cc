// C++ run-time entry points the compiler's output and the prebuilt libraries call on the
// target: destructor registration (never run: the loader does not return), pure virtual calls,
// delete and calloc/free (there is no heap), the stack protector's guard, and errno.
#include <stddef.h>
#include <stdint.h>

#include "panic.h"
#include "runtime.h"

extern "C" {

// Static destructors are registered but never run: the boot ends in the kernel or a reset.
__attribute__((visibility("hidden"))) void *__dso_handle = nullptr;

int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }

int atexit(void (*)()) noexcept { return 0; }

void __cxa_pure_virtual() { panic("cxa pure virtual function called"); }

// libfdt and liblz4 are built with the stack protector.  The guard is a fixed value: there is no entropy
// this early, and the check is a guard against corruption, not against attackers.
uintptr_t __stack_chk_guard = 0x2f8a5e31c9d47b06UL;

[[noreturn]] void __stack_chk_fail() { panic("stack smashing detected"); }

// liblz4's object carries its stream API, which allocates its state with calloc and frees it;
// the loader calls only the block decoder, which allocates nothing.  There is no heap: calloc
// answers "no memory", as the library expects it may.
void *calloc(size_t, size_t) { return nullptr; }
void free(void *) {}

// errno is a plain int: there is one thread.  The C headers reach it through
// __errno_location.
int errno;
int *__errno_location() noexcept { return &errno; }

}

void operator delete(void *object) noexcept { report_delete(object); }
void operator delete(void *object, size_t size) noexcept { report_delete(object, size); }
