// The Raspberry Pi 3 and 4 platform.  Board facts of both families live here and nowhere else.
#include "platform_rpi.h"

#include <stdio.h>

#include "console.h"
#include "efi_services.h"
#include "fault_exit.h"
#include "kernel_uart_fill.h"
#include "mailbox.h"
#include "panic.h"
#include "region.h"
#include "register_block.h"
#include "rpi_framebuffer.h"
#include "sysregs.h"
#include "uart_16550.h"

namespace {

// One row per supported board family, selected by the masked main ID register.
struct Rpi_board
{
  uint64_t midr;
  uint64_t periph_base;
  uint64_t uart_base;     // the auxiliary mini UART's 16550-compatible registers
  uint32_t uart_base_baud;
  uint16_t uart_irq;
};

const Rpi_board rpi_boards[] = {
  //  midr             periph_base  uart_base    uart_base_baud  uart_irq
  // Raspberry Pi 3: BCM2837, Cortex-A53.
  {midr_cortex_a53,   0x3F000000,  0x3F215040,  31250000,       29},
  // Raspberry Pi 4: BCM2711, Cortex-A72.
  {midr_cortex_a72,   0xFE000000,  0xFE215040,  62500000,       125},
};

enum : uint32_t
{
  console_baud = 115200,
  console_reg_shift = 2,   // the mini UART's 8-bit registers sit 4 bytes apart
  console_mode_8n1 = 3,
  console_ier_init = 0x08,
};

// The console: bound to the board's mini UART by init.
Mmio_register_block console_regs;
Uart_16550 console_uart(0, 0, console_ier_init, 0);   // mcr_extra 0, fcr_extra 0

// ---- Board revision codes (VideoCore firmware).  New-style codes have bit 23 set.

enum : uint32_t
{
  rev_new_style = 1u << 23,
  rev_warranty_voided = 1u << 25,
  rev_otp_read_disallowed = 1u << 29,
  rev_otp_program_disallowed = 1u << 30,
  rev_overvoltage_disallowed = 1u << 31,
};

unsigned rev_revision(uint32_t code) { return code & 0xF; }
unsigned rev_type(uint32_t code) { return (code >> 4) & 0xFF; }
unsigned rev_processor(uint32_t code) { return (code >> 12) & 0xF; }
unsigned rev_memory(uint32_t code) { return (code >> 20) & 0x7; }

const char *const model_names[] = {
  "A", "B", "A+", "B+", "2B", "Alpha", "CM1", "Unknown",
  "3B", "Zero", "CM3", "Unknown", "Zero W", "3B+", "3A+", "Internal use only",
  "CM3+", "4B", "Zero 2 W", "Pi 400", "CM4", "CM4S", "Internal use only", "5",
};
static_assert(sizeof(model_names) / sizeof(model_names[0]) == 24, "model name table");

const char *const soc_names[] = {"BCM2835", "BCM2836", "BCM2837", "BCM2711", "BCM2712"};

// Old-style codes (bit 23 clear): the boards of the first generation, keyed by their code.
struct Old_style_board
{
  uint8_t code;
  char name[4];
  uint8_t version;   // major in the high four bits, minor in the low four
  uint8_t memory;    // old_mem_512 = 512 MiB, anything else 256 MiB
};
enum : uint8_t { old_mem_256 = 1, old_mem_512 = 2 };

const Old_style_board old_style_boards[] = {
  //  code  name   version  memory
  {0x00, "N/A", 0x00, old_mem_256}, {0x01, "N/A", 0x00, old_mem_256},
  {0x02, "B", 0x10, old_mem_256},   {0x03, "B", 0x10, old_mem_256},
  {0x04, "B", 0x20, old_mem_256},   {0x05, "B", 0x20, old_mem_256},
  {0x06, "B", 0x20, old_mem_256},   {0x07, "A", 0x20, old_mem_256},
  {0x08, "A", 0x20, old_mem_256},   {0x09, "A", 0x20, old_mem_256},
  {0x0A, "N/A", 0x00, old_mem_256}, {0x0B, "N/A", 0x00, old_mem_256},
  {0x0C, "N/A", 0x00, old_mem_256}, {0x0D, "B", 0x20, old_mem_512},
  {0x0E, "B", 0x20, old_mem_512},   {0x0F, "B", 0x20, old_mem_512},
  {0x10, "B+", 0x12, old_mem_512},  {0x11, "CM1", 0x10, old_mem_512},
  {0x12, "A+", 0x11, old_mem_256},  {0x13, "B+", 0x12, old_mem_512},
  {0x14, "CM1", 0x10, old_mem_512}, {0x15, "A+", 0x11, old_mem_256},
};

template <typename T, unsigned N>
constexpr unsigned count_of(T const (&)[N]) { return N; }

const Old_style_board *old_style_board(uint32_t code)
{
  for (Old_style_board const &b : old_style_boards)
    if (b.code == code)
      return &b;
  return nullptr;
}

void add_ram(uint64_t first, uint64_t last)
{
  ram_list.add(Region(first, last, ".ram", Region::Ram), false);
}

} // namespace

// ---- Board decoding

const char *Platform_rpi::board_model_name(uint32_t code)
{
  if (code & rev_new_style)
    return rev_type(code) < count_of(model_names) ? model_names[rev_type(code)] : "Unknown";
  const Old_style_board *b = old_style_board(code);
  return b ? b->name : "Unknown";
}

const char *Platform_rpi::board_soc_name(uint32_t code)
{
  return rev_processor(code) < count_of(soc_names) ? soc_names[rev_processor(code)] : "Unknown";
}

unsigned Platform_rpi::board_ram_mb(uint32_t code)
{
  if (code & rev_new_style)
    return rev_memory(code) < 6 ? 256u << rev_memory(code) : 256;
  const Old_style_board *b = old_style_board(code);
  return b && b->memory == old_mem_512 ? 512 : 256;
}

void Platform_rpi::print_board(uint32_t code)
{
  if (code & rev_new_style) {
    printf("  Raspberry Pi Model %s, Rev 1.%d, %dMB, SoC %s [%x]\n", board_model_name(code),
           rev_revision(code), board_ram_mb(code), board_soc_name(code), code);
    printf("  Warranty %s, OTP reading %s, OTP programming %s, Overvoltage %s\n",
           code & rev_warranty_voided ? "voided" : "intact",
           code & rev_otp_read_disallowed ? "disallowed" : "allowed",
           code & rev_otp_program_disallowed ? "disallowed" : "allowed",
           code & rev_overvoltage_disallowed ? "disallowed" : "allowed");
    return;
  }
  const Old_style_board *b = old_style_board(code);
  unsigned version = b ? b->version : 0;
  printf("  Raspberry Model 1 %s, Rev %d.%d, %dMB\n", board_model_name(code), version >> 4,
         version & 0xF, board_ram_mb(code));
}

// ---- Platform operations

// Every core but the Pi 5's Cortex-A76 (Platform_rpi5::probe accepts exactly that one, so the
// two probes never both accept); init refuses a core that is no Pi 3 or 4.
bool Platform_rpi::probe()
{
  return masked_midr() != midr_cortex_a76;
}

void Platform_rpi::init()
{
  uint64_t midr = masked_midr();
  const Rpi_board *board = nullptr;
  for (Rpi_board const &b : rpi_boards)
    if (b.midr == midr)
      board = &b;
  if (!board)
    panic("Unexpected CPU type");

  periph_base = board->periph_base;
  // The console is the port the kernel is told about: one value for both.
  Kernel_uart_values const port{board->uart_base, board->uart_base_baud, console_baud, board->uart_irq,
                                console_reg_shift};
  set_kernel_uart(port);
  console_regs.base = to_virt(port.base_address);
  console_regs.shift = port.reg_shift;
  console_uart.base_baud = port.base_baud;
  console_uart.start(&console_regs);
  console_uart.change_mode(console_mode_8n1, port.baud);
  set_stdout_uart(&console_uart);
}

void Platform_rpi::collect_ram()
{
  Mmio_register_block mailbox(periph_base);
  collect_ram(mailbox);
}

namespace {

// What the firmware said about the ARM's memory and the board.
struct Firmware_answers
{
  bool memory_ok;
  uint32_t memory_base;
  uint32_t memory_size;
  bool revision_ok;
  uint32_t revision;
};

// One query; what went wrong is reported: a failed query, or a message the mailbox cannot
// carry (above 4 GiB), with which the VideoCore was never asked.
bool query(Mbox_request &request, Register_block const &mailbox, const char *what)
{
  if (!mbox_can_send(request)) {
    printf("VC not asked for %s: the message at %p lies above 4 GiB\n", what,
           static_cast<void *>(request.message));
    return false;
  }
  if (mbox_call(request, mailbox))
    return true;
  printf("Failed to query VC for %s\n", what);
  return false;
}

// Asks the VideoCore for the ARM's memory and the board revision; a failed query is reported.
Firmware_answers query_firmware(uint64_t periph_base, Register_block const &mailbox)
{
  Mbox_request memory(periph_base, mbox_tag_arm_memory);
  Mbox_request revision(periph_base, mbox_tag_board_revision);

  bool memory_ok = query(memory, mailbox, "RAM info");
  bool revision_ok = query(revision, mailbox, "board info");

  return Firmware_answers{memory_ok, memory.message[mbox_msg_value0],
                          memory.message[mbox_msg_value1], revision_ok,
                          revision.message[mbox_msg_value0]};
}

// RAM below 1 GiB as the firmware gave it, above by the board's revision code (0: unknown).
void add_board_ram(Firmware_answers const &fw, uint32_t code)
{
  // The ARM's share of the first gigabyte (the VideoCore keeps the rest).  Without a good
  // answer its size is unknown: rather than guess, that RAM is left out.
  if (fw.memory_ok && fw.memory_size)
    add_ram(fw.memory_base, uint32_t(fw.memory_base + fw.memory_size - 1));
  else
    puts("  WARNING: RAM below 1 GiB unknown and not used; -mem= can give it.");

  // RAM above the first gigabyte, by the board's memory size; on board revision 4 it starts
  // higher.
  uint64_t high_start = rev_revision(code) == 4 ? 0x4C000000 : 0x40200000;
  switch (Platform_rpi::board_ram_mb(code)) {
  case 8192:
    add_ram(high_start, 0xFBFFFFFF);
    add_ram(0x100000000, 0x1FFFFFFFF);
    break;
  case 4096:
    add_ram(high_start, 0xFBFFFFFF);
    break;
  case 2048:
    add_ram(high_start, 0x7FFFFFFF);
    break;
  default:
    break;
  }
}

} // namespace

void Platform_rpi::collect_ram(Register_block const &mailbox)
{
  Firmware_answers fw = query_firmware(periph_base, mailbox);
  uint32_t code = fw.revision_ok ? fw.revision : 0;
  add_board_ram(fw, code);
  print_board(code);
}

bool Platform_rpi::find_framebuffer(Framebuffer &fb)
{
  Mmio_register_block mailbox(periph_base);
  return request_rpi_framebuffer(mailbox, fb);
}

bool rpi_fault_exit(uint64_t midr, Fault_exit &exit)
{
  for (Rpi_board const &b : rpi_boards)
    if (b.midr == midr) {
      exit = Fault_exit{Bare_uart::mini_uart, b.uart_base, Fault_exit::pm_watchdog, b.periph_base};
      return true;
    }
  return false;
}

void Platform_rpi::reserve_platform_regions()
{
  // The page where the firmware keeps the secondary CPUs spinning: whatever the RAM came from
  // (the VideoCore or "-mem="), nothing may be placed on it or preset over it while the other
  // cores run its code.
  regions_list.add(Region(0, 0xFFF, ".mpspin", Region::Arch), false);
  efi.reserve_firmware_memory(Efi_services::Firmware_memory::Kept_while_kernel_runs);
}

void Platform_rpi::reboot()
{
  // Without a known board (init stopped before it set the peripheral base) the watchdog's
  // address is unknown: nothing is written to a guessed one.
  if (!periph_base) {
    efi.reset_system();
    // A core no board file knows: the way out the firmware's device tree names, if any.
    Fault_exit const exit = fault_exit_from_firmware();
    if (exit.reset != Fault_exit::no_reset) {
      fault_exit_line(exit, stopped_without_console);
      fault_exit_reset(exit);
    }
    stop(no_reset_method);
  }
  Mmio_register_block pm(periph_base);
  pm_watchdog_reset(pm);
  stop(nullptr);
}
