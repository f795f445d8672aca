#pragma once
// The kernel info page: a page inside the kernel's own image through which the kernel learns
// where RAM is, which ranges are taken, where the root pager and the root task start and where
// the module info block lies.  The kernel's image brings the page with its magic, version,
// version strings and descriptor area already in place; the loader fills in the rest.
// Shared with the kernel: the constants below serve C, C++ and assembly; the records need
// nothing but <stdint.h> and compile as C and C++ (docs/kernel-contract.md describes them).

// The bytes 'W', 'z', 0xE6, 'K' read as a little-endian word.
#define KIP_MAGIC 0x4BE67A57
// Bits 16-23 of the version are the kernel's own; the rest must match exactly.
#define KIP_VERSION 0x87004444
#define KIP_VERSION_MASK 0xFF00FFFF
// Smallest page the loader accepts, and the lowest offset the descriptor area may have: the
// CPU identification area ends here.
#define KIP_MIN_SIZE 0x2F8
// The page itself: everything the loader reads through a kernel info page (version and feature
// strings, descriptor area) lies inside these bytes from its start; further nodes' pages follow
// at this distance.
#define KIP_PAGE_SIZE 0x1000
// The feature string of a kernel that runs at EL2 (the loader refuses to start it at EL1).
#define KIP_FEATURE_EL2 "arm:hyp"

// Byte offsets of the fields, for assembly; the record below is checked against them.
#define KIP_OFFSET_MAGIC 0x000
#define KIP_OFFSET_VERSION 0x008
#define KIP_OFFSET_VERSION_STRINGS 0x010
#define KIP_OFFSET_NODE 0x019
#define KIP_OFFSET_TESSEL_IP 0x048
#define KIP_OFFSET_ROOT_IP 0x088
#define KIP_OFFSET_MEM_INFO 0x0A8          // 32 bits: descriptor slots
#define KIP_OFFSET_MEM_AREA 0x0AC          // 32 bits: descriptor area offset
#define KIP_OFFSET_MBI_ADDRESS 0x1C0
#define KIP_OFFSET_PLATFORM_NAME 0x1E0
#define KIP_OFFSET_MIDR 0x1F8

// Memory descriptor types.
#define MEM_DESC_CONVENTIONAL 0x1          // RAM
#define MEM_DESC_RESERVED 0x2              // the kernel's own image, and unknown region types
#define MEM_DESC_DEDICATED 0x3             // a root pager's segments
#define MEM_DESC_INFO 0xD
#define MEM_DESC_BOOTLOADER 0xE            // kept for the root task (modules, module info block)
#define MEM_DESC_ARCH 0xF                  // the platform's own (for example the CPU spin page)
#define MEM_DESC_SIZE 16

#ifndef __ASSEMBLER__
#include <stdint.h>

#ifdef __cplusplus
#define KIP_ASSERT(what, why) static_assert(what, why)
#else
#define KIP_ASSERT(what, why) _Static_assert(what, why)
#endif

// One memory descriptor of the kernel info page.
//   low:  bits 0-3 type, 4-7 sub-type, 8 the region's kip_flag, 10-63 first address
//         (a multiple of 1024)
//   high: last address, inclusive; bits 0-9 always set
struct Mem_desc
{
  uint64_t low;
  uint64_t high;
};
typedef struct Mem_desc Mem_desc;
KIP_ASSERT(sizeof(Mem_desc) == MEM_DESC_SIZE, "memory descriptor layout");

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
typedef struct wz_kernel_info_t wz_kernel_info_t;

#define KIP_AT(field, off) KIP_ASSERT(__builtin_offsetof(wz_kernel_info_t, field) == (off), "kip layout")
KIP_AT(magic, KIP_OFFSET_MAGIC);
KIP_AT(version, KIP_OFFSET_VERSION);
KIP_AT(offset_version_strings, KIP_OFFSET_VERSION_STRINGS);
KIP_AT(node, KIP_OFFSET_NODE);
KIP_AT(tessel_ip, KIP_OFFSET_TESSEL_IP);
KIP_AT(root_ip, KIP_OFFSET_ROOT_IP);
KIP_AT(mem_info, KIP_OFFSET_MEM_INFO);
KIP_AT(mbi_address, KIP_OFFSET_MBI_ADDRESS);
KIP_AT(platform_name, KIP_OFFSET_PLATFORM_NAME);
KIP_AT(midr, KIP_OFFSET_MIDR);
KIP_AT(_keep_220, 0x220);
KIP_AT(id_dfr0, 0x228);
KIP_AT(id_mmfr, 0x238);
KIP_AT(id_isar, 0x258);
KIP_AT(_keep_290, 0x290);
KIP_AT(id_aa64dfr, 0x2A8);
KIP_AT(id_aa64isar, 0x2B8);
KIP_AT(id_aa64mmfr, 0x2D0);
KIP_AT(_keep_2e0, 0x2E0);
KIP_AT(id_aa64pfr, 0x2E8);
#undef KIP_AT
KIP_ASSERT(KIP_OFFSET_MEM_AREA == KIP_OFFSET_MEM_INFO + 4, "kip layout");
KIP_ASSERT(sizeof(wz_kernel_info_t) == KIP_MIN_SIZE, "kip layout");
#undef KIP_ASSERT

#ifdef __cplusplus
// The loader's names for the constants.
enum : uint32_t { kip_magic = KIP_MAGIC };
enum : uint64_t { kip_version_mask = KIP_VERSION_MASK, kip_version = KIP_VERSION };
enum : unsigned { kip_min_size = KIP_MIN_SIZE, kip_page_size = KIP_PAGE_SIZE };
enum : unsigned
{
  mem_desc_conventional = MEM_DESC_CONVENTIONAL,
  mem_desc_reserved = MEM_DESC_RESERVED,
  mem_desc_dedicated = MEM_DESC_DEDICATED,
  mem_desc_info = MEM_DESC_INFO,
  mem_desc_bootloader = MEM_DESC_BOOTLOADER,
  mem_desc_arch = MEM_DESC_ARCH,
};
#endif // __cplusplus
#endif // __ASSEMBLER__
