// The UEFI firmware services.  Firmware queries that fail print a message and the boot goes on;
// a missing or unreadable memory map and a refused ExitBootServices stop it.
#include <stdio.h>
#include <string.h>

#include "efi_services.h"
#include "image_info.h"
#include "boot_modules.h"
#include "console.h"
#include "le_bytes.h"
#include "cpu_state.h"
#include "panic.h"
#include "region.h"
#include "uart_efi.h"
#include "vbe_info.h"

Efi_services efi;

namespace {

// UEFI standard GUIDs.
constexpr EFI_GUID acpi20_table_guid =
  { 0x8868e871, 0xe4f1, 0x11d3, { 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } };
constexpr EFI_GUID acpi10_table_guid =
  { 0xeb9d2d30, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
constexpr EFI_GUID dtb_table_guid =
  { 0xb1b621d5, 0xf19c, 0x41a5, { 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0 } };
constexpr EFI_GUID graphics_output_guid =
  { 0x9042a9de, 0x23dc, 0x4a38, { 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a } };
// The firmware's own variables (SecureBoot, SetupMode, ...).
constexpr EFI_GUID global_variable_guid =
  { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

// gnu-efi's Print takes a CHAR16 format; UCS-2 literals have the same code units.
const CHAR16 *wide(const char16_t *s) { return reinterpret_cast<const CHAR16 *>(s); }

using Colour_field = Framebuffer::Channel;

// Size and position of a colour channel given as a bit mask; an empty mask gives 0, 0.
Colour_field from_mask(uint32_t mask)
{
  Colour_field f = { 0, 0 };
  if (mask == 0)
    return f;
  while (!(mask & (1u << f.position)))
    ++f.position;
  for (uint32_t m = mask; m; m &= m - 1)
    ++f.size;
  return f;
}

} // namespace

void Efi_services::init(EFI_HANDLE image, EFI_SYSTEM_TABLE *table)
{
  image_handle = image;
  system_table = table;
  entry_sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  InitializeLib(image, table);
  Print(wide(u"EFI Wz::Bootstrap\n\r"));
  switch (secure_boot()) {
  case Secure_boot::On: Print(wide(u"Secure Boot: on\n\r")); break;
  case Secure_boot::Setup_mode: Print(wide(u"Secure Boot: setup mode\n\r")); break;
  case Secure_boot::Off: Print(wide(u"Secure Boot: off\n\r")); break;
  }

  // The firmware console serves until the platform registers the board's UART.
  efi_console.firmware = table;
  set_stdout_uart(&efi_console);

  EFI_GUID acpi20 = acpi20_table_guid;
  EFI_GUID acpi10 = acpi10_table_guid;
  void *table_ptr = nullptr;
  if (LibGetSystemConfigurationTable(&acpi20, &table_ptr) == EFI_SUCCESS
      || LibGetSystemConfigurationTable(&acpi10, &table_ptr) == EFI_SUCCESS) {
    rsdp = reinterpret_cast<uintptr_t>(table_ptr);
  } else {
    rsdp = 0;
    Print(wide(u"No RSDP found in EFI system table\n\r"));
  }

  EFI_GUID dtb = dtb_table_guid;
  void *tree = nullptr;
  fdt = LibGetSystemConfigurationTable(&dtb, &tree) == EFI_SUCCESS ? tree : nullptr;

  // From here on every range the loader writes is first claimed from the firmware.
  install_memory_claimer();
}

namespace {

// A one-byte global variable that is 1; false when it is 0, missing, of another size or
// unreadable.
bool global_flag_set(EFI_RUNTIME_SERVICES *rt, const char16_t *name)
{
  EFI_GUID guid = global_variable_guid;
  UINT8 value[2] = { 0, 0 };
  UINTN size = sizeof value;
  UINT32 attributes = 0;
  EFI_STATUS st = rt->GetVariable(const_cast<CHAR16 *>(wide(name)), &guid, &attributes, &size, value);
  return st == EFI_SUCCESS && size == 1 && value[0] == 1;
}

} // namespace

Efi_services::Secure_boot Efi_services::secure_boot()
{
  EFI_RUNTIME_SERVICES *rt = system_table->RuntimeServices;
  if (global_flag_set(rt, u"SetupMode"))
    return Secure_boot::Setup_mode;
  return global_flag_set(rt, u"SecureBoot") ? Secure_boot::On : Secure_boot::Off;
}

void Efi_services::query_graphics()
{
  EFI_GUID guid = graphics_output_guid;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
  if (EFI_ERROR(LibLocateProtocol(&guid, reinterpret_cast<void **>(&gop)))) {
    Print(wide(u"No Graphics\n"));
    return;
  }

  UINT32 max_mode = gop->Mode->MaxMode;
  for (UINT32 i = 0; i < max_mode; ++i) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    EFI_STATUS status = gop->QueryMode(gop, i, &size, &info);
    if (status == EFI_NOT_STARTED) {
      // Setting the current mode starts the device.
      gop->SetMode(gop, gop->Mode->Mode);
      status = gop->QueryMode(gop, i, &size, &info);
    }
    if (EFI_ERROR(status)) {
      CHAR16 text[64];
      StatusToString(text, status);
      // Print's %d takes 32 bits: the status goes in as its low half, which is what the
      // firmware console shows of it.
      Print(wide(u"EFI GOP: %d: Bad response from QueryMode: %s (%d)\n"), i, text,
            UINT32(status));
      continue;
    }
    if (memcmp(info, gop->Mode->Info, sizeof(gop_info)) == 0) {
      memcpy(&gop_info, info, sizeof(gop_info));
      fb_base = gop->Mode->FrameBufferBase;
      fb_size = uint32_t(gop->Mode->FrameBufferSize);
    }
  }
}

uint64_t Efi_services::place_vbe_block()
{
  return ::place_vbe_block("EFI: Unable to reserve region to hold VBE config.");
}

uint64_t Efi_services::reserve_vbe_block()
{
  if (fb_size != 0 && !vbe_block)
    vbe_block = place_vbe_block();
  return vbe_block;
}

wzutil_wzmod_info *Efi_services::fill_vbe_info(wzutil_wzmod_info *mbi)
{
  if (fb_size == 0)
    return mbi;

  // The block reserved ahead serves this one call.
  uint64_t block = vbe_block ? vbe_block : place_vbe_block();
  vbe_block = 0;
  if (!block)
    return mbi;
  write_vbe_geometry(mbi, block, fb_base, gop_info.HorizontalResolution,
                     gop_info.VerticalResolution, fb_size);

  // Blit only (or unknown): no frame buffer layout to describe.
  Framebuffer fb;
  if (gop_framebuffer(fb))
    write_vbe_pixels(mbi, block, fb.red, fb.green, fb.blue, fb.pitch);
  return mbi;
}

bool Efi_services::gop_framebuffer(Framebuffer &fb) const
{
  if (fb_size == 0)
    return false;
  Framebuffer f;
  switch (gop_info.PixelFormat) {
  case PixelRedGreenBlueReserved8BitPerColor:
    f.red = { 8, 0 }; f.green = { 8, 8 }; f.blue = { 8, 16 };
    break;
  case PixelBlueGreenRedReserved8BitPerColor:
    f.red = { 8, 16 }; f.green = { 8, 8 }; f.blue = { 8, 0 };
    break;
  case PixelBitMask:
    f.red = from_mask(gop_info.PixelInformation.RedMask);
    f.green = from_mask(gop_info.PixelInformation.GreenMask);
    f.blue = from_mask(gop_info.PixelInformation.BlueMask);
    break;
  default:
    return false;
  }
  f.base = fb_base;
  f.size = fb_size;
  f.width = gop_info.HorizontalResolution;
  f.height = gop_info.VerticalResolution;
  f.pitch = gop_info.PixelsPerScanLine * 4;
  fb = f;
  return true;
}

// Kept out of exit_firmware, whose own frame then holds no locals: the cache routine can be its
// tail call, and nothing of exit_firmware's frame is read once the MMU is off.
__attribute__((noinline)) static void exit_boot_services(EFI_HANDLE image,
                                                         EFI_SYSTEM_TABLE *table)
{
  // Only the map key is needed.  The map changes whenever the firmware allocates (its timers
  // keep running until the boot services end), and a stale key is refused with
  // EFI_INVALID_PARAMETER: then the map is read again and the exit tried once more, as UEFI
  // expects of a loader whose exit is refused for that reason.
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  for (unsigned attempt = 0; attempt < 2 && status == EFI_INVALID_PARAMETER; ++attempt) {
    UINTN count = 0, key = 0, desc_size = 0;
    UINT32 desc_version = 0;
    LibMemoryMap(&count, &key, &desc_size, &desc_version);
    status = table->BootServices->ExitBootServices(image, key);
  }
  if (status != EFI_SUCCESS)
    panic("EFI: ExitBootServices failed: %u\n", unsigned(status));
}

void Efi_services::exit_firmware()
{
  exit_boot_services(image_handle, system_table);
  boot_services_ended = true;
  // The firmware console is gone with the boot services.
  if (stdout_uart() == &efi_console)
    set_stdout_uart(nullptr);
  mask_all_interrupts();
  clean_caches_mmu_off();
}
