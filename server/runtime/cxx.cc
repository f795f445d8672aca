// C++ run-time support that the host tests can exercise: static initialisers and the delete
// diagnostic.
#include "runtime.h"

#include <stdint.h>

#include "console_ostream.h"

void run_static_initialisers(void (*const *begin)(), void (*const *end)())
{
  for (void (*const *entry)() = begin; entry < end; ++entry)
    if (*entry)
      (*entry)();
}

namespace {

void report_object(void *object)
{
  *console_out << "cxa pure delete operator called for object @" << console_hex
               << static_cast<unsigned long>(reinterpret_cast<uintptr_t>(object));
}

} // namespace

void report_delete(void *object)
{
  report_object(object);
  *console_out << "\n" << console_dec;
}

void report_delete(void *object, size_t size)
{
  report_object(object);
  *console_out << console_dec << " size " << static_cast<unsigned long>(size) << "\n";
}
