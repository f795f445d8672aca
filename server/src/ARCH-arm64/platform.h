#pragma once
// The ARM64 platform base: every board-specific question of the boot goes through one
// Platform_arm object, selected at start-up.
#include <stdint.h>
#include "boot_modules.h"

struct wz_kernel_info_t;
struct Kernel_options;
struct Framebuffer;

enum class EL_Support : unsigned { EL2 = 0, EL1 = 1, Unknown = 2 };

class Platform_arm
{
public:
  EL_Support kernel_type = EL_Support::Unknown;

  virtual ~Platform_arm() {}
  virtual void init() = 0;
  virtual void collect_ram() = 0;
  virtual void reserve_platform_regions() {}
  virtual Boot_modules_image_mode &modules() = 0;
  virtual bool probe() = 0;
  virtual uint64_t to_phys(uint64_t address) { return address; }
  virtual uint64_t to_virt(uint64_t address) { return address; }
  virtual unsigned num_nodes() { return 1; }
  virtual unsigned first_node() { return 0; }
  virtual unsigned current_node() { return 0; }
  [[noreturn]] virtual void reboot();
  virtual void attach_dt(Internal_module_list &) {}
  virtual void late_kip_setup(wz_kernel_info_t *, wzutil_wzmod_info *mbi) {}
  virtual void setup_kernel_config(wz_kernel_info_t *kip);
  virtual void fill_kernel_options(Kernel_options *options);
  virtual void reserve_cpu_boot();
  [[noreturn]] virtual void start_kernel(uint64_t entry);
  // The kernel info page's platform_name: "rpi" on the Raspberry Pi boards, on every entry.
  virtual const char *platform_name() { return "rpi"; }
  // The frame buffer the firmware gives or describes, for the screen console and the kernel;
  // false (with one log line where the board has a display path) when there is none.  Not
  // called under "-noscreen".
  virtual bool find_framebuffer(Framebuffer &) { return false; }

  void detect_kernel_type(wz_kernel_info_t *kip);
};

extern Platform_arm *current_platform;

// The registered platforms in registration order; null entries are skipped.
extern Platform_arm *const platform_table[];
extern const unsigned platform_table_size;

// Selects the first registered platform whose probe accepts, makes it current and inits it.
void select_platform();
// The same walk over a given table (the host tests use their own tables).
void select_platform(Platform_arm *const *table, unsigned size);
