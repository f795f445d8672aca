#pragma once
// The rule that a kernel lists no relocations nobody applies, read one way for the loader's
// refusal and the image builder's check.  The loader moves a file with a dynamic segment
// wherever RAM is free, applies no relocations and jumps into the kernel, so a kernel whose
// dynamic segment lists relocations runs with its pointers unset (the static linker leaves the
// places as they are), unless its own start code applies them; such code says so by defining
// the symbol relocates_itself_symbol.  Files without a dynamic segment are never moved and not
// read here, and neither are the root pager and the root task, which the kernel starts.
#include <stdint.h>

#include "elf.h"

// The symbol by which a binary's start code says that it applies its dynamic relocations.
extern const char relocates_itself_symbol[];   // "wz_relocates_itself"

// The relocation tables a dynamic segment names, by their sizes in bytes.
struct Dynamic_relocations
{
  enum { rela, rel, jmprel, relr, tables };
  uint64_t size[tables];
  bool in_code;   // DT_TEXTREL: some of them patch the code

  bool any() const;
};

// The relocations the dynamic segment of file lists (read from the file's bytes) when there
// are any and the file does not define relocates_itself_symbol in a symbol table; false (out
// untouched) otherwise, and for a file without a dynamic segment or one that is not ok.
bool unapplied_relocations(Elf_file const &file, Dynamic_relocations *out);

// "DT_RELA of 72 bytes, DT_REL of 16 bytes (some in the code)" written to text (at most size
// bytes, NUL-terminated, cut when it does not fit).
void relocation_listing(Dynamic_relocations const &r, char *text, unsigned size);

// The rest of the message, as the builder's check and the loader's stop say it: what was
// expected, and the fix behind the listing.
extern const char relocation_subject[];    // "dynamic relocations"
extern const char relocation_expected[];   // "none, since the loader ..."
extern const char relocation_fix[];        // "fix: keep pointers out of initialised data ..."
