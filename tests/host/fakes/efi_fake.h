#pragma once
// A UEFI firmware for host tests: a system table with boot services (ExitBootServices), the
// console input and output protocols, a configuration table and a Graphics Output Protocol,
// plus stand-ins for the gnu-efi library functions the loader calls.
//
// The seam is the linker: the loader's code calls InitializeLib, Print, LibMemoryMap, ... as C
// functions.  On the board they come from gnu-efi's libefi.a; the host test binary links
// efi_fake.cc instead, whose definitions serve the Efi_fake that is alive.  Firmware functions
// reached through the tables are EFIAPI function pointers set to the fake's members.
#include <stdint.h>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "efi_services.h"

class Efi_fake
{
public:
  struct Gop_mode
  {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    EFI_STATUS status = EFI_SUCCESS;   // what QueryMode answers once the device is started
  };

  // The tables handed to efi.init.
  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  SIMPLE_INPUT_INTERFACE con_in{};
  SIMPLE_TEXT_OUTPUT_INTERFACE con_out{};
  std::vector<EFI_CONFIGURATION_TABLE> config_tables;   // copied into the system table by init
  EFI_HANDLE image = reinterpret_cast<EFI_HANDLE>(uintptr_t(0x1a2b3c));

  // Library state.
  EFI_HANDLE lib_image = nullptr;
  EFI_SYSTEM_TABLE *lib_system_table = nullptr;
  unsigned calls_before_init = 0;    // library calls made before InitializeLib
  std::string printed;               // everything Print produced, as narrow text

  // Memory map (LibMemoryMap): descriptors laid out desc_size bytes apart.
  std::vector<uint8_t> memory_map;
  UINTN map_key = 0x4d4b;
  UINTN desc_size = 48;              // larger than the structure, as real firmware reports
  UINT32 desc_version = 1;
  bool memory_map_fails = false;

  // ExitBootServices: answers from exit_statuses in order, then exit_status; on_exit, when
  // set, runs first (it sees the loader's state at the moment of the call).
  EFI_STATUS exit_status = EFI_SUCCESS;
  std::deque<EFI_STATUS> exit_statuses;
  std::vector<std::pair<EFI_HANDLE, UINTN>> exit_calls;
  std::function<void()> on_exit;

  // AllocatePages: every call (type, memory type, pages, address); the status answered is
  // taken from allocate_status in order, EFI_SUCCESS when it runs out.
  struct Allocation
  {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
  };
  std::vector<Allocation> allocations;
  std::deque<EFI_STATUS> allocate_status;

  // ResetSystem (runtime services): the reset types asked for; the call returns.
  EFI_RUNTIME_SERVICES runtime_services{};
  std::vector<EFI_RESET_TYPE> resets;

  // GetVariable (runtime services): the firmware's variables by name and vendor GUID; a
  // buffer too small for a value is answered EFI_BUFFER_TOO_SMALL with the size needed.
  struct Variable
  {
    std::u16string name;
    EFI_GUID guid;
    std::vector<uint8_t> value;
  };
  std::vector<Variable> variables;

  // Console input: ReadKeyStroke hands out these keys, then EFI_NOT_READY.
  struct Key_read
  {
    EFI_STATUS status;
    EFI_INPUT_KEY key;
  };
  std::deque<Key_read> keys;
  unsigned key_reads = 0;
  unsigned empty_key_reads = 0;      // empty reads since the last key
  // Console output: one entry per OutputString call; its status is output_status.
  std::vector<std::u16string> output;
  EFI_STATUS output_status = EFI_SUCCESS;

  // Graphics Output Protocol (found by LibLocateProtocol only when gop_present).
  bool gop_present = false;
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info{};   // what Mode->Info points at
  std::vector<Gop_mode> modes;
  bool gop_started = true;           // false: QueryMode answers EFI_NOT_STARTED until SetMode
  std::vector<UINT32> queried;       // mode numbers passed to QueryMode, in order
  std::vector<UINT32> set_modes;     // mode numbers passed to SetMode, in order

  Efi_fake();
  ~Efi_fake();
  Efi_fake(Efi_fake const &) = delete;
  Efi_fake &operator=(Efi_fake const &) = delete;

  // Appends a memory descriptor of the given UEFI type.
  void add_descriptor(uint32_t type, uint64_t start, uint64_t pages);
  // Offers a configuration table entry.
  void add_config_table(EFI_GUID guid, uint64_t address);
  // Sets up the GOP with these modes; current is the Mode record's mode number, whose
  // information Mode->Info holds.
  void set_gop(std::vector<Gop_mode> const &m, UINT32 current, uint64_t fb_base, uint64_t fb_size);

  // efi.init against this fake.
  void init_efi();

  static Efi_fake *current;
};

// Mode information with the given values (Version 0, PixelsPerScanLine = width).
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode_info(uint32_t width, uint32_t height,
                                                   EFI_GRAPHICS_PIXEL_FORMAT format,
                                                   uint32_t pixels_per_line = 0);
