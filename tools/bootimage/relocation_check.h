#pragma once
// The check that a movable kernel needs no relocations nobody applies, by the rule the loader
// refuses such a kernel with (boot_image/relocation_rule.h says what and why).
#include <stdint.h>
#include <string>

#include "kernel_check.h"

namespace bootimage {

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
