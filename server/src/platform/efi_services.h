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

#include "framebuffer.h"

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

  // Keeps the handles, sets up the library, prints the banner and the Secure Boot line, makes
  // the firmware's text console the loader's console and looks up the ACPI root pointer.
  void init(EFI_HANDLE image, EFI_SYSTEM_TABLE *table);
  // What the firmware's SecureBoot and SetupMode variables say: signatures enforced (On), no
  // platform key enrolled yet, so nothing is enforced (Setup_mode), or neither (Off, also when
  // the firmware has no such variables).
  enum class Secure_boot { Off, On, Setup_mode };
  Secure_boot secure_boot();
  // Records the current graphics mode and its frame buffer, if the firmware has graphics.
  void query_graphics();
  // That frame buffer, when query_graphics found one whose pixels have a layout (not blit
  // only); false otherwise.
  bool gop_framebuffer(Framebuffer &fb) const;
  // Describes the frame buffer in VBE form for the root task: reserves the 768-byte block
  // (unless reserve_vbe_block did), fills it and points mbi at it.  Returns mbi.
  wzutil_wzmod_info *fill_vbe_info(wzutil_wzmod_info *mbi);
  // Finds, claims and reserves the VBE block ahead of fill_vbe_info, when graphics is known;
  // its address, 0 when there is none.  A caller that fills the block only once the binaries
  // are loaded reserves it before they are placed: the module store gives a loaded file's
  // storage back, while the module info block still hands the file on.
  uint64_t reserve_vbe_block();
  // The block reserve_vbe_block found, until fill_vbe_info uses it; 0 otherwise.
  uint64_t vbe_block;
  // Finds, claims and reserves a VBE block; 0 (with the message) when no RAM is free.
  uint64_t place_vbe_block();
  // Leaves the boot services, switches the firmware console off, masks all interrupts, cleans
  // the data caches and turns MMU and caches off.  The last step before the kernel entry.
  void exit_firmware();

  // ---- Memory the firmware uses (efi_memory.cc)

  // Enters the firmware's RAM into ram_list and its ACPI ranges (and the root pointer's page)
  // into regions_list.  Needs both lists set up.  A descriptor that describes no range (no
  // pages, or pages past the top of the address space) is left out with a warning; the other
  // walks of the map leave it out too.
  void import_memory_map();
  // Enters every range of the firmware's memory map that is neither free nor device space
  // into regions_list, leaving out the loader's own image; and the loader's stack (the
  // firmware's, from entry_sp down by the 128 KiB UEFI guarantees) should the map report any
  // of it free.  With Given_up_at_exit the loader
  // and boot-services ranges are taken only for the boot (type Boot: the kernel info page
  // describes them as RAM, since exit_firmware ends the boot services before the kernel runs)
  // and the ACPI ranges are left to import_memory_map; with Kept_while_kernel_runs all of them
  // stay reserved for the kernel too.  Does nothing under the raw entry.
  enum class Firmware_memory { Given_up_at_exit, Kept_while_kernel_runs };
  void reserve_firmware_memory(Firmware_memory kind);
  // What the firmware's current map says of [*address, last]: the use of its lowest page the
  // map does not report free ("boot services data", ...), whose address goes to *address;
  // "free memory" when the map reports it all free, or that the map does not describe it.
  const char *firmware_use(uint64_t *address, uint64_t last);
  // Makes claim_for_writing the claimer of boot_memory (init does this).
  void install_memory_claimer();
  // Claims [first, last] for writing (the claimer of boot_memory, see Memory_claimer): the
  // pages the loader does not hold yet are allocated at their address as loader code, so that
  // the firmware hands none of them out and maps them executable.
  bool claim_for_writing(uint64_t first, uint64_t last, const char *what, bool must);
  // Resets through the firmware's ResetSystem while the boot services run; returns otherwise.
  void reset_system();

  // The firmware's device tree from the configuration table; null when it offers none.
  const void *fdt;
  // Set by exit_firmware: no boot service may be called from then on.
  bool boot_services_ended;
  // The stack pointer as init found it: the loader runs on the firmware's stack, and UEFI
  // hands over at least 128 KiB of it below this.
  uint64_t entry_sp;
};

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "UEFI mode information layout");

// Zero until init; stays zero under the raw entry.
extern Efi_services efi;
