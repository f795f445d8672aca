// The C++ side of the two entry points: static initialisers, firmware services (UEFI only),
// platform selection, the image info block, then the start-up sequence.
#include <efi.h>
#include <efilib.h>

#include "boot_image_format.h"
#include "boot_modules.h"
#include "efi_services.h"
#include "image_info.h"
#include "panic.h"
#include "platform.h"
#include "runtime.h"
#include "startup.h"

extern "C" void (*const __init_array_start[])();
extern "C" void (*const __init_array_end[])();

namespace {

void start_boot()
{
  select_platform();
  // init_modules_infos needs the platform's to_phys, so without a platform the start-up
  // sequence is entered directly: it stops with "No platform found, hangup.".
  if (!current_platform) {
    startup(nullptr);
    return;
  }
  init_modules_infos(image_info, loader_base(), loader_image_end(), loader_own_end());
  startup(loader_cmdline());
}

} // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
  run_static_initialisers(__init_array_start, __init_array_end);
  efi.init(image, system_table);
  image_loaded_by_firmware = true;
  start_boot();
  return EFI_SUCCESS;
}

extern "C" void raw_main()
{
  run_static_initialisers(__init_array_start, __init_array_end);
  start_boot();
  stop(nullptr);
}
