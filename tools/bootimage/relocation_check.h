#pragma once
// The check that a movable kernel needs no relocations nobody applies.  The loader moves a file
// with a dynamic segment wherever RAM is free, applies no relocations and jumps into the kernel,
// so a kernel whose dynamic segment lists relocations runs only when its own start code applies
// them; such code says so by defining the symbol relocates_itself_symbol.  Files without a
// dynamic segment are never moved and not checked here, and neither are the root pager and the
// root task, which the kernel starts (and may relocate).
#include <stdint.h>
#include <string>

#include "kernel_check.h"

namespace bootimage {

// The symbol by which a binary's start code says that it applies its dynamic relocations.
extern const char relocates_itself_symbol[];   // "wz_relocates_itself"

// What is wrong, as the parts of a kernel check fault: the subject, what was expected and what
// was found (with the fix).  Empty subject: nothing is wrong.
struct Relocation_fault
{
  std::string what, expected, found;
};

// The dynamic relocations of b (the tables its dynamic segment names, with their sizes) when
// they are not empty and b does not define relocates_itself_symbol.
Relocation_fault relocation_fault(const Binary &b);

} // namespace bootimage
