#pragma once
// The kernel info page: a page inside the kernel's own image through which the kernel learns
// where RAM is, which ranges are taken, where the root pager and the root task start and where
// the module info block lies.  The kernel's image brings the page with its magic, version,
// version strings and descriptor area already in place; the loader fills in the rest.
// Shared with the kernel, so this header uses nothing but <stdint.h>.
#include <stdint.h>

enum : uint32_t
{
  // The bytes 'W', 'z', 0xE6, 'K' read as a little-endian word.
  kip_magic = 0x4BE67A57,
};

enum : uint64_t
{
  // Bits 16-23 of the version are the kernel's own; the rest must match exactly.
  kip_version_mask = 0xFF00FFFF,
  kip_version = 0x87004444,
};

// Smallest page the loader accepts, and the lowest offset the descriptor area may have: the
// CPU identification area ends here.
enum : unsigned { kip_min_size = 0x2F8 };
// The page itself: everything the loader reads through a kernel info page (version and feature
// strings, descriptor area) lies inside these bytes from its start; further nodes' pages follow
// at this distance.
enum : unsigned { kip_page_size = 4096 };

// One memory descriptor of the kernel info page.
//   low:  bits 0-3 type, 4-7 sub-type, 8 the region's kip_flag, 10-63 first address
//         (a multiple of 1024)
//   high: last address, inclusive; bits 0-9 always set
struct Mem_desc
{
  uint64_t low;
  uint64_t high;
};
static_assert(sizeof(Mem_desc) == 16, "memory descriptor layout");

// Descriptor types.
enum : unsigned
{
  mem_desc_conventional = 1,
  mem_desc_reserved = 2,
  mem_desc_dedicated = 3,
  mem_desc_info = 0xD,
  mem_desc_bootloader = 0xE,
  mem_desc_arch = 0xF,
};

// The fields the loader reads or writes; the gaps belong to the kernel.
struct wz_kernel_info_t
{
  uint32_t magic;                      // 0x000
  uint32_t _res0;
  uint64_t version;                    // 0x008
  uint8_t offset_version_strings;      // 0x010: in units of 16 bytes from the page start
  uint8_t _res1[8];
  uint8_t node;                        // 0x019
  uint8_t _res2[0x48 - 0x1A];
  uint64_t tessel_ip;                  // 0x048: root pager entry
  uint8_t _res3[0x88 - 0x50];
  uint64_t root_ip;                    // 0x088: root task entry
  uint8_t _res4[0xA8 - 0x90];
  // Lower 32 bits: descriptor slots the kernel provides; upper 32 bits: byte offset of the
  // descriptor area from the page start.
  uint64_t mem_info;                   // 0x0A8
  uint8_t _res5[0x1C0 - 0xB0];
  uint64_t mbi_address;                // 0x1C0: module info block
  uint8_t _res6[0x1E0 - 0x1C8];
  char platform_name[16];              // 0x1E0: NUL-padded, last byte always 0
  uint8_t _res7[0x1F8 - 0x1F0];

  // CPU identification of the boot processor (whole 64-bit register values).  The slots
  // named _keep_* are part of the area but left as the kernel image holds them.
  uint64_t midr;                       // 0x1F8
  uint64_t mpidr;                      // 0x200
  uint64_t revidr;                     // 0x208
  uint64_t id_pfr0;                    // 0x210
  uint64_t id_pfr1;                    // 0x218
  uint64_t _keep_220;                  // 0x220
  uint64_t id_dfr0;                    // 0x228
  uint64_t id_afr0;                    // 0x230
  uint64_t id_mmfr[4];                 // 0x238
  uint64_t id_isar[7];                 // 0x258: ID_ISAR0_EL1 .. ID_ISAR6_EL1
  uint64_t _keep_290;                  // 0x290
  uint64_t _keep_298;                  // 0x298
  uint64_t _keep_2a0;                  // 0x2A0
  uint64_t id_aa64dfr[2];              // 0x2A8
  uint64_t id_aa64isar[3];             // 0x2B8
  uint64_t id_aa64mmfr[2];             // 0x2D0
  uint64_t _keep_2e0;                  // 0x2E0
  uint64_t id_aa64pfr[2];              // 0x2E8
};

static_assert(__builtin_offsetof(wz_kernel_info_t, version) == 0x08, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, offset_version_strings) == 0x10, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, node) == 0x19, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, tessel_ip) == 0x48, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, root_ip) == 0x88, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, mem_info) == 0xA8, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, mbi_address) == 0x1C0, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, platform_name) == 0x1E0, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, midr) == 0x1F8, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, _keep_220) == 0x220, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_dfr0) == 0x228, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_mmfr) == 0x238, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_isar) == 0x258, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, _keep_290) == 0x290, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_aa64dfr) == 0x2A8, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_aa64isar) == 0x2B8, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_aa64mmfr) == 0x2D0, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, _keep_2e0) == 0x2E0, "kip layout");
static_assert(__builtin_offsetof(wz_kernel_info_t, id_aa64pfr) == 0x2E8, "kip layout");
static_assert(sizeof(wz_kernel_info_t) == kip_min_size, "kip layout");

// ---- The loader's side: finding the page in the loaded kernel and filling it.
struct Module;
struct boot_info_t;
struct wzutil_wzmod_info;
class Region_list;

// The node's page: through the kernel's KIP segment (+ offset; null when no page there has
// the node), or, without such a segment, the first page of a Kern region holding the magic.
// Panics when neither search has anything to offer.
wz_kernel_info_t *find_kip(Module const &kernel, uint64_t offset, unsigned node);

// Gives a further node's page the version strings of the first node's page.
void copy_version_strings(wz_kernel_info_t const *from, wz_kernel_info_t *to);

// Checks the version, then writes the memory descriptors (RAM, then the reserved regions the
// kernel has to know about; never more than the kernel's slot count), the module info block
// address, the root pager and root task entries and the platform name.
void init_kip(wz_kernel_info_t *kip, boot_info_t const *bi, wzutil_wzmod_info const *mbi,
              Region_list &ram, Region_list &regions);
