// Memory while the UEFI firmware runs: what its map says is in use becomes reserved regions,
// and every range the loader is about to write is claimed from the firmware first, so that
// the loader never writes memory the firmware still uses and the firmware never hands out
// (or maps non-executable) what the loader placed.
#include <stdio.h>
#include <string.h>

#include "efi_services.h"
#include "image_info.h"
#include "panic.h"
#include "region.h"

namespace {

enum : uint64_t { page_mask = 0xFFF, uefi_stack_size = 128 * 1024 };

// One text per region name, so that every region of a kind carries the same pointer (optimize
// merges only regions of one name).
const char ram_name[] = ".ram";
const char acpi_name[] = ".ACPI";

// UEFI's persistent memory type, newer than gnu-efi's list of types.
constexpr uint32_t efi_persistent_memory = 14;

// What a UEFI memory type means to the loader: what the firmware uses the memory for, the
// region name the loader gives it while the firmware runs (none: free, or device space), whether
// it is RAM once the firmware is left, and the sub-type of the ACPI ranges the kernel keeps.
struct Memory_type
{
  const char *use;
  const char *region;
  bool ram_after_exit;
  int16_t acpi_sub_type;
};

Memory_type memory_type(uint32_t type)
{
  switch (type) {
  case EfiReservedMemoryType: return { "reserved memory", ".uefi_reserved", false, 0 };
  case EfiLoaderCode: return { "loader code", ".uefi_loader", true, 0 };
  case EfiLoaderData: return { "loader data", ".uefi_loader", true, 0 };
  case EfiBootServicesCode: return { "boot services code", ".uefi_bs_code", true, 0 };
  case EfiBootServicesData: return { "boot services data", ".uefi_bs_data", true, 0 };
  case EfiRuntimeServicesCode: return { "runtime services code", ".uefi_rt_code", false, 0 };
  case EfiRuntimeServicesData: return { "runtime services data", ".uefi_rt_data", false, 0 };
  case EfiConventionalMemory: return { "free memory", nullptr, true, 0 };
  case EfiUnusableMemory: return { "unusable memory", ".uefi_unusable", false, 0 };
  case EfiACPIReclaimMemory:
    return { "ACPI reclaimable memory", acpi_name, false, Region::acpi_reclaim_sub_type };
  case EfiACPIMemoryNVS:
    return { "ACPI non-volatile memory", acpi_name, false, Region::acpi_nvs_sub_type };
  case EfiMemoryMappedIO: return { "memory-mapped I/O", nullptr, false, 0 };
  case EfiMemoryMappedIOPortSpace: return { "memory-mapped I/O port space", nullptr, false, 0 };
  case EfiPalCode: return { "PAL code", ".uefi_pal", false, 0 };
  case efi_persistent_memory: return { "persistent memory", ".uefi_pmem", false, 0 };
  default: return { "memory of an unknown type", ".uefi_other", false, 0 };
  }
}

// Calls f(type, first, last) for each descriptor of the firmware's current memory map, in the
// map's order; false when the firmware gives no map.  A layout this loader does not know (a
// descriptor version other than 1, a stride shorter than the descriptor, which would read
// descriptors into each other) stops the boot.  A descriptor of no pages, or whose pages run
// past the top of the address space, describes no range: it is left out, with a warning when
// warn is set.
template <typename F> bool for_each_descriptor(F f, bool warn = false)
{
  UINTN count = 0, key = 0, desc_size = 0;
  UINT32 desc_version = 0;
  const uint8_t *map =
    reinterpret_cast<const uint8_t *>(LibMemoryMap(&count, &key, &desc_size, &desc_version));
  if (!map)
    return false;
  if (desc_version != 1)
    panic("EFI: unexpected memory descriptor version: 0x%x\n", unsigned(desc_version));
  if (desc_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    panic("EFI: memory descriptors %lu bytes apart, shorter than a descriptor (%lu bytes)",
          (unsigned long)desc_size, (unsigned long)sizeof(EFI_MEMORY_DESCRIPTOR));
  // The firmware's stride may exceed the structure this loader knows; each descriptor is
  // copied out so that no field is read unaligned.
  for (UINTN offset = 0; offset < count * desc_size; offset += desc_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map + offset, sizeof(d));
    uint64_t const first = d.PhysicalStart, pages = d.NumberOfPages;
    if (pages == 0 || pages > (~0ull >> 12) || first > ~0ull - ((pages << 12) - 1)) {
      if (warn)
        printf("  WARNING: EFI: memory descriptor of %lx pages at %lx describes no range: "
               "left out\n", (unsigned long)pages, (unsigned long)first);
      continue;
    }
    f(d.Type, first, first + (pages << 12) - 1);
  }
  return true;
}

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
    if (type != EfiConventionalMemory && (!use || from < at)) {
      at = from;
      use = memory_type(type).use;
    }
  });
  if (use) {
    *address = at;
    return use;
  }
  return described ? memory_type(EfiConventionalMemory).use : "not in the firmware's memory map";
}

void Efi_services::import_memory_map()
{
  bool ok = for_each_descriptor(
    [](uint32_t type, uint64_t first, uint64_t last) {
      Memory_type const m = memory_type(type);
      if (m.ram_after_exit)
        ram_list.add(Region(first, last, ram_name, Region::Ram), true);
      else if (m.acpi_sub_type)
        regions_list.add(Region(first, last, acpi_name, Region::Arch, m.acpi_sub_type));
    },
    true);
  if (!ok)
    panic("EFI: failed to get memory map");

  if (rsdp) {
    uint64_t page = rsdp & ~page_mask;
    regions_list.add(Region(page, page + page_mask, acpi_name, Region::Info), true);
  }

  ram_list.optimize();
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
    Memory_type const m = memory_type(type);
    if (!m.region)
      return;   // free, or device space
    if (m.acpi_sub_type && given_up)
      return;   // import_memory_map has them
    // The loader's and the boot services' memory: RAM again once the firmware is left.
    bool for_boot_only = given_up && m.ram_after_exit;
    add_outside_image(Region(first, last, m.region, for_boot_only ? Region::Boot : Region::Arch,
                             m.acpi_sub_type),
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
      if (type == EfiConventionalMemory && begin <= last && end >= first && n < 4)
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
