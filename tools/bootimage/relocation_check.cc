// The relocations a movable binary's dynamic segment lists, which the loader never applies:
// read by the loader's own rule (boot_image/relocation_rule.cc, which the loader's refusal
// reads the same way), said as a kernel check fault.
#include "relocation_check.h"

#include "elf.h"
#include "relocation_rule.h"

namespace bootimage {

Relocation_fault relocation_fault(const Binary &b)
{
  Elf_file const file(Module{reinterpret_cast<uint64_t>(b.data), reinterpret_cast<uint64_t>(b.data) + b.size,
                             b.name.c_str(), nullptr});
  Dynamic_relocations r;
  if (!unapplied_relocations(file, &r))
    return {};
  char listed[200];
  relocation_listing(r, listed, sizeof listed);
  return {relocation_subject, relocation_expected, std::string(listed) + "; " + relocation_fix};
}

} // namespace bootimage
