#pragma once
// The module info block: the record the loader builds once, behind the packed modules, and
// whose address the kernel info page hands to the kernel and the root task.  A header followed
// by one entry per module.  Shared with the kernel side, so this header uses nothing but
// <stdint.h> and compiles as C as well as C++.
#include <stdint.h>

#ifdef __cplusplus
#define MODULE_INFO_ASSERT(what, why) static_assert(what, why)
#else
#define MODULE_INFO_ASSERT(what, why) _Static_assert(what, why)
#endif

// One module of the block.
struct Module_entry
{
  uint64_t flags;      // module kind; 0 for internal modules
  uint64_t mod_start;
  uint64_t mod_end;    // one past the last byte
  uint64_t cmdline;    // NUL-terminated copy inside the block
};
typedef struct Module_entry Module_entry;
MODULE_INFO_ASSERT(sizeof(Module_entry) == 32, "module entry layout");

// The block's header; the entries follow it.
struct wzutil_wzmod_info
{
  uint64_t flags;          // mbi_flag_vbe: the two vbe fields are filled
  uint64_t reserved0;
  uint64_t mods_addr;      // address of the first Module_entry
  uint32_t mods_count;
  uint32_t reserved1;
  uint64_t vbe_ctrl_info;
  uint64_t vbe_mode_info;
};
typedef struct wzutil_wzmod_info wzutil_wzmod_info;
MODULE_INFO_ASSERT(sizeof(wzutil_wzmod_info) == 48, "module info block header layout");

#undef MODULE_INFO_ASSERT

// Bits of wzutil_wzmod_info::flags.
enum { mbi_flag_vbe = 0x800 };
