// The platform of any AArch64 UEFI machine that is not a Raspberry Pi.  Everything it knows
// comes from the firmware: the memory map, the device tree and the ACPI tables.
#include "platform_uefi.h"

#include <stdio.h>
#include <string.h>

#include "console.h"
#include "cpu_boot.h"
#include "efi_services.h"
#include "image_info.h"
#include "kernel_uart_fill.h"
#include "panic.h"
#include "psci.h"
#include "region.h"
#include "register_block.h"
#include "screen.h"
#include "uart_16550.h"
#include "uart_pl011.h"

namespace {

enum : unsigned { serial_mode_8n1 = 3 };

// The serial console after the firmware's: one of the two drivers, bound by
// start_serial_console.  Neither writes a baud divisor: the firmware's line settings stay.
Mmio_register_block serial_regs;
Uart_pl011 serial_pl011(0);
Uart_16550 serial_16550(0, 0, 0, 0);

const char *kind_name(Serial_port::Kind kind)
{
  return kind == Serial_port::Pl011 ? "pl011" : kind == Serial_port::Ns16550 ? "16550" : "none";
}

const char *conduit_name(Psci_conduit c)
{
  return c == Psci_conduit::Smc ? "smc" : c == Psci_conduit::Hvc ? "hvc" : "unknown";
}

} // namespace

bool Platform_uefi::probe()
{
  if (!efi.system_table)
    return false;
  Dt tree;
  tree.init(efi.fdt);
  return !tables_describe_raspberry_pi(tree, Acpi_tables(efi.rsdp));
}

void Platform_uefi::init()
{
  dt.init(efi.fdt);
  Acpi_tables acpi(efi.rsdp);

  serial = serial_from_dt(dt);
  serial_source = "device tree";
  if (serial.kind == Serial_port::None) {
    serial = serial_from_spcr(acpi.find("SPCR"));
    serial_source = "ACPI SPCR";
  }
  psci = psci_from_dt(dt);
  psci_source = "device tree";
  if (psci == Psci_conduit::Unknown) {
    psci = psci_from_fadt(acpi.find("FACP"));
    psci_source = "ACPI FADT";
  }

  // The kernel is told about the port; the loader keeps the firmware console until the
  // firmware is left.
  if (serial.kind != Serial_port::None) {
    port = Kernel_uart_values{serial.base, serial.base_baud, serial.baud, serial.irq, serial.reg_shift};
    set_kernel_uart(port);
  }
}

void Platform_uefi::attach_dt(Internal_module_list &modules)
{
  if (serial.kind != Serial_port::None)
    printf("  UEFI: serial port %s at %lx, irq %u, from the %s\n", kind_name(serial.kind),
           (unsigned long)serial.base, unsigned(serial.irq), serial_source);
  else
    puts("  WARNING: UEFI: the firmware names no serial port; nothing is printed once the "
         "firmware is left");
  if (psci != Psci_conduit::Unknown)
    printf("  UEFI: PSCI through %s, from the %s\n", conduit_name(psci), psci_source);
  else
    puts("  WARNING: UEFI: the firmware does not say how PSCI is reached; no reset once the "
         "firmware is left");
  efi.query_graphics();
  if (dt.fdt)
    modules.push_front(&fdt_module);
}

void Platform_uefi::collect_ram()
{
  efi.import_memory_map();
}

void Platform_uefi::reserve_platform_regions()
{
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Given_up_at_exit);
  // The tree handed on as ".fdt" lies in memory the firmware gives up: the kernel must keep it.
  if (dt.fdt)
    regions_list.add(Region::start_size(reinterpret_cast<uintptr_t>(dt.fdt), dt.total_size(),
                                        ".dtb", Region::Root),
                     true);

  // The VBE block is filled once the binaries are loaded (late_kip_setup), but placed now,
  // before they and the modules are (see reserve_vbe_block).  The loader's image, whose boot
  // image the module store reserves only later, is kept out of the search meanwhile.
  Region image(loader_base(), loader_image_end() - 1, ".image", Region::Boot);
  regions_list.add(image, true);
  if (screen_wanted())
    efi.reserve_vbe_block();
  regions_list.sub(image);
}

const char *Platform_uefi::platform_name()
{
  switch (psci) {
  case Psci_conduit::Smc:
    return "uefi-psci-smc";
  case Psci_conduit::Hvc:
    return "uefi-psci-hvc";
  case Psci_conduit::Unknown:
    break;
  }
  return "uefi";
}

void Platform_uefi::late_kip_setup(wz_kernel_info_t *, wzutil_wzmod_info *mbi)
{
  // The frame buffer is described once, in the module info block all nodes share.
  if (vbe_done)
    return;
  vbe_done = true;
  // Under "-noscreen" the kernel is told of no screen.
  if (screen_wanted())
    efi.fill_vbe_info(mbi);
}

void Platform_uefi::start_serial_console()
{
  if (serial.kind == Serial_port::None)
    return;
  // The port the kernel is told about, from the value written into its record.
  serial_regs.base = to_virt(port.base_address);
  serial_regs.shift = port.reg_shift;
  if (serial.kind == Serial_port::Pl011) {
    serial_pl011.start(&serial_regs);
    set_stdout_uart(&serial_pl011);
  } else {
    serial_16550.start(&serial_regs);
    serial_16550.change_mode(serial_mode_8n1, Uart_16550::keep_value);
    set_stdout_uart(&serial_16550);
  }
}

void Platform_uefi::start_kernel(uint64_t entry)
{
  efi.exit_firmware();
  start_serial_console();
  // The firmware's console is gone with its boot services, and with it the log on its screen:
  // from here on the log goes on the graphics output's frame buffer, what it holds so far first.
  Framebuffer fb;
  if (screen_wanted() && efi.gop_framebuffer(fb))
    start_screen(fb, true);
  printf("  UEFI boot services ended, console on the %s at %lx\n", kind_name(serial.kind),
         (unsigned long)serial.base);
  console_flush();
  call_kernel_entry(entry);
  boot_exit(-100);
}

void Platform_uefi::reboot()
{
  stop(reset());
}

const char *Platform_uefi::reset()
{
  efi.reset_system();
  switch (psci) {
  case Psci_conduit::Smc:
    psci_call(psci_system_reset);
    break;
  case Psci_conduit::Hvc:
    psci_call_hvc(psci_system_reset);
    break;
  case Psci_conduit::Unknown:
    return no_reset_method;
  }
  return psci_reset_returned;
}
