#pragma once
// The UEFI firmware services: the firmware's handles kept from the UEFI entry, and the few
// things the loader asks of the firmware through the gnu-efi library and the firmware tables.
//
// The gnu-efi headers carry no C++ linkage markers, so they are included here inside
// extern "C": the library functions are C symbols (libefi.a on the board, the host fakes in
// the tests).  Include this header, not <efilib.h> directly, where a library function is called.
#include <stdint.h>

// The compiler's own va_list and va_* macros, not gnu-efi's copies of them (the same builtins,
// without redefining macros that <stdarg.h> may already have defined).
#ifndef GNU_EFI_USE_EXTERNAL_STDARG
#define GNU_EFI_USE_EXTERNAL_STDARG 1
#endif

extern "C" {
#include <efi.h>
#include <efilib.h>
}

struct wzutil_wzmod_info;

class Efi_services
{
public:
  EFI_HANDLE image_handle;
  EFI_SYSTEM_TABLE *system_table;
  // The ACPI root system description pointer from the configuration table; 0 when none.
  uint64_t rsdp;
  // The mode information of the current graphics mode, as the firmware reports it.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_info;
  // Physical base of the current mode's frame buffer.
  uint64_t fb_base;
  // Low 32 bits of the frame buffer size in bytes; 0: no graphics known.
  uint32_t fb_size;

  // Keeps the handles, sets up the library, prints the banner, makes the firmware's text
  // console the loader's console and looks up the ACPI root pointer.
  void init(EFI_HANDLE image, EFI_SYSTEM_TABLE *table);
  // Enters the firmware's RAM into ram_list and its ACPI ranges (and the root pointer's page)
  // into regions_list.  Needs both lists set up.
  void import_memory_map();
  // Records the current graphics mode and its frame buffer, if the firmware has graphics.
  void query_graphics();
  // Describes the frame buffer in VBE form for the root task: reserves the 768-byte block,
  // fills it and points mbi at it.  Returns mbi.
  wzutil_wzmod_info *fill_vbe_info(wzutil_wzmod_info *mbi);
  // Claims from the firmware the pages of every range placed for the kernel and the root task
  // (kernel, root pager and root task segments, modules, module info block), as loader code.
  // The kernel is entered while the firmware still runs, and a firmware that keeps free memory
  // non-executable, or hands it out for its own pools, would otherwise fault the entry or
  // overwrite what was loaded.  Does nothing under the raw entry.
  void claim_loaded_ranges();
  // Leaves the boot services, switches the firmware console off, masks all interrupts, cleans
  // the data caches and turns MMU and caches off.  The last step before the kernel entry.
  void exit_firmware();
};

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "UEFI mode information layout");

// Zero until init; stays zero under the raw entry.
extern Efi_services efi;
