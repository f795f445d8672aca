// Memory while the UEFI firmware runs: what its map says is in use becomes reserved regions,
// and every range the loader is about to write is claimed from the firmware first, so that
// the loader never writes memory the firmware still uses and the firmware never hands out
// (or maps non-executable) what the loader placed.
#include <stdio.h>

#include "efi_services.h"
#include "image_info.h"
#include "panic.h"
#include "region.h"

namespace {

enum : uint64_t { page_mask = 0xFFF, uefi_stack_size = 128 * 1024 };

// UEFI memory types, by number: what the firmware uses the memory for, and the region name
// the loader gives it.
struct Memory_type
{
  const char *use;
  const char *region;
};
const Memory_type memory_types[] = {
  {"reserved memory", ".uefi_reserved"},          // 0
  {"loader code", ".uefi_loader"},                // 1
  {"loader data", ".uefi_loader"},                // 2
  {"boot services code", ".uefi_bs_code"},        // 3
  {"boot services data", ".uefi_bs_data"},        // 4
  {"runtime services code", ".uefi_rt_code"},     // 5
  {"runtime services data", ".uefi_rt_data"},     // 6
  {"free memory", nullptr},                       // 7
  {"unusable memory", ".uefi_unusable"},          // 8
  {"ACPI reclaimable memory", ".ACPI"},           // 9
  {"ACPI non-volatile memory", ".ACPI"},          // 10
  {"memory-mapped I/O", nullptr},                 // 11
  {"memory-mapped I/O port space", nullptr},      // 12
  {"PAL code", ".uefi_pal"},                      // 13
  {"persistent memory", ".uefi_pmem"},            // 14
};
constexpr uint32_t memory_type_count = sizeof(memory_types) / sizeof(memory_types[0]);

enum : uint32_t {
  type_conventional = 7, type_loader_code = 1, type_boot_services_data = 4, type_acpi_reclaim = 9, type_acpi_nvs = 10,
};

// The pages the loader holds: its own image (the firmware allocated it when loading the
// loader) and every range claimed since.
Region claimed_storage[256];
Region_list claimed;

class Uefi_claimer : public Memory_claimer
{
public:
  bool claim(uint64_t first, uint64_t last, const char *what, bool must) override
  {
    return efi.claim_for_writing(first, last, what, must);
  }
};
Uefi_claimer uefi_claimer;

// Adds [first, last] minus the loader's image [image_first, image_end) to regions_list.
void add_outside_image(Region const &r, uint64_t image_first, uint64_t image_end)
{
  if (r.begin() < image_first) {
    uint64_t end = r.end() < image_first ? r.end() : image_first - 1;
    regions_list.add(Region(r.begin(), end, r.name(), r.type(), r.sub_type()), true);
  }
  if (image_end && r.end() >= image_end) {
    uint64_t begin = r.begin() > image_end ? r.begin() : image_end;
    regions_list.add(Region(begin, r.end(), r.name(), r.type(), r.sub_type()), true);
  }
}

uint64_t image_first_page() { return loader_base() & ~page_mask; }
// One past the image's last page; 0 when it ends on the last page of the address space.
uint64_t image_end_page() { return (loader_image_end() + page_mask) & ~page_mask; }

} // namespace

void Efi_services::install_memory_claimer()
{
  claimed.init(claimed_storage, sizeof(claimed_storage) / sizeof(claimed_storage[0]), "claimed");
  uint64_t end = image_end_page();
  if (end > image_first_page())
    claimed.add(Region(image_first_page(), end - 1), true);
  boot_memory.claimer = &uefi_claimer;
}

const char *Efi_services::firmware_use(uint64_t *address, uint64_t last)
{
  // The lowest page of [*address, last] the map does not report free, else the first one.
  const char *use = nullptr;
  uint64_t at = last;
  bool described = false;
  for_each_descriptor([&](uint32_t type, uint64_t first, uint64_t end) {
    if (end < *address || first > last)
      return;
    if (first <= *address)
      described = true;
    uint64_t from = first > *address ? first : *address;
    if (type != type_conventional && (!use || from < at)) {
      at = from;
      use = type < memory_type_count ? memory_types[type].use : "memory of an unknown type";
    }
  });
  if (use) {
    *address = at;
    return use;
  }
  return described ? memory_types[type_conventional].use : "not in the firmware's memory map";
}

bool Efi_services::claim_for_writing(uint64_t first, uint64_t last, const char *what, bool must)
{
  if (!system_table || boot_services_ended)
    return true;
  EFI_BOOT_SERVICES *bs = system_table->BootServices;
  uint64_t const begin = first & ~page_mask;
  uint64_t const end = last | page_mask;

  // Claim each stretch of [begin, end] the loader does not hold yet, lowest first.
  uint64_t piece = begin;
  for (;;) {
    for (bool moved = true; moved;) {
      moved = false;
      for (Region const &r : claimed)
        if (r.begin() <= piece && piece <= r.end()) {
          if (r.end() >= end)
            return true;
          piece = r.end() + 1;
          moved = true;
        }
    }
    uint64_t piece_end = end;
    for (Region const &r : claimed)
      if (r.begin() > piece && r.begin() - 1 < piece_end)
        piece_end = r.begin() - 1;

    EFI_PHYSICAL_ADDRESS address = piece;
    UINTN pages = ((piece_end - piece) >> 12) + 1;
    EFI_STATUS status = bs->AllocatePages(AllocateAddress, EfiLoaderCode, pages, &address);
    if (EFI_ERROR(status)) {
      uint64_t taken = piece;
      const char *use = firmware_use(&taken, piece_end);
      if (must)
        panic("UEFI: cannot claim [%lx, %lx] for %s: the firmware has %lx as %s",
              (unsigned long)first, (unsigned long)last, what, (unsigned long)taken, use);
      printf("  WARNING: UEFI: [%lx, %lx] not claimed for %s: the firmware has %lx as %s\n",
             (unsigned long)first, (unsigned long)last, what, (unsigned long)taken, use);
      return false;
    }
    claimed.add(Region(piece, piece_end), true);
    claimed.optimize();
    if (piece_end >= end)
      return true;
    piece = piece_end + 1;
  }
}

void Efi_services::reserve_firmware_memory(Firmware_memory kind)
{
  if (!system_table)
    return;
  bool const given_up = kind == Firmware_memory::Given_up_at_exit;
  uint64_t const image_first = image_first_page();
  uint64_t const image_end = image_end_page();
  bool ok = for_each_descriptor([&](uint32_t type, uint64_t first, uint64_t last) {
    const char *name = type < memory_type_count ? memory_types[type].region : ".uefi_other";
    if (!name)
      return;   // free, or device space
    bool acpi = type == type_acpi_reclaim || type == type_acpi_nvs;
    if (acpi && given_up)
      return;   // import_memory_map has them
    bool for_boot_only = given_up && type >= type_loader_code && type <= type_boot_services_data;
    int16_t sub_type = type == type_acpi_reclaim ? Region::acpi_reclaim_sub_type
                       : type == type_acpi_nvs   ? Region::acpi_nvs_sub_type
                                                 : 0;
    add_outside_image(Region(first, last, name, for_boot_only ? Region::Boot : Region::Arch,
                             sub_type),
                      image_first, image_end);
  });
  if (!ok)
    panic("EFI: failed to get memory map");

  // The stack lies in memory the firmware allocated on every firmware seen; should the map
  // call some of it free, the firmware could hand that out and the loader place things on it.
  // The free parts of the stack, from entry_sp down by the guaranteed 128 KiB and up to the
  // page above it (the frames of the entry code), are claimed and kept for the boot.
  if (entry_sp > uefi_stack_size) {
    uint64_t const first = (entry_sp - uefi_stack_size) & ~page_mask;
    uint64_t const last = (entry_sp + page_mask + 1) | page_mask;
    Region free_parts[4];
    unsigned n = 0;
    for_each_descriptor([&](uint32_t type, uint64_t begin, uint64_t end) {
      if (type == type_conventional && begin <= last && end >= first && n < 4)
        free_parts[n++] = Region(begin > first ? begin : first, end < last ? end : last,
                                 ".uefi_stack", Region::Boot);
    });
    for (unsigned i = 0; i < n; ++i) {
      printf("  UEFI: the firmware's map reports the loader's stack [%lx, %lx] free: kept\n",
             (unsigned long)free_parts[i].begin(), (unsigned long)free_parts[i].end());
      claim_for_writing(free_parts[i].begin(), free_parts[i].end(), "the loader's stack", true);
      regions_list.add(free_parts[i], true);
    }
  }
  regions_list.optimize();
}

void Efi_services::reset_system()
{
  if (!system_table || boot_services_ended)
    return;
  system_table->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}
