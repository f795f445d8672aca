#pragma once
// Helpers for the tests of the ELF loader, the kernel info page and the kernel options page:
// fixture files, hand-made ELF images, modules placed in mapped RAM, fresh region lists.
#include <stdint.h>
#include <string.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "boot_modules.h"
#include "elf_loader.h"
#include "fresh_region_lists.h"
#include "le_put.h"
#include "mapped_ram.h"
#include "region.h"
#include "test_platform.h"

// Link addresses of the fixtures (tests/fixtures/elf/*.ld); tests map RAM over them.  All of
// it lies below 0x7fff8000, the part of the low address space that AddressSanitizer leaves to
// the program on x86-64 (above it, up to 0x10007fff8000, are its shadow and the gap).
constexpr uint64_t test_ram_base = 0x40000000ull;
constexpr uint64_t test_ram_size = 0x4000000ull;       // 64 MiB
constexpr uint64_t kernel_link = 0x40000000ull;        // text; KIP pages from +0x1000
constexpr uint64_t kernel_kip = 0x40001000ull;         // nodes 0, 1, 2, one page each
constexpr uint64_t kernel_kopts = 0x40004000ull;       // nodes 0, 1, 2, 192 bytes each
constexpr uint64_t tessel_text = 0x40100000ull;
constexpr uint64_t tessel_data = 0x40101000ull;        // 0x10 bytes of data, 0x1800 of bss
constexpr uint64_t test_module_addr = 0x43000000ull;   // where tests put the ELF files

inline std::vector<uint8_t> read_fixture(const char *name)
{
  std::ifstream f(std::string(FIXTURE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Copies bytes to addr (inside mapped RAM) and returns the module record for them.
inline Module place_module(uint64_t addr, std::vector<uint8_t> const &bytes,
                           const char *name = nullptr, const uint8_t *attrs = nullptr)
{
  memcpy(reinterpret_cast<void *>(addr), bytes.data(), bytes.size());
  return Module{addr, addr + bytes.size(), name, attrs};
}

// The module's storage as the module store reserves it: page-rounded, marked as module data.
inline void reserve_module_data(Module const &m)
{
  regions_list.add(Region(m.start, ((m.end + 0xFFF) & ~0xFFFull) - 1, module_region_name,
                          Region::Root), true);
}

// One program header of a hand-made image.
struct Test_phdr
{
  uint32_t type, flags;
  uint64_t offset, paddr, filesz, memsz, align;
};

// A minimal ELF64 AArch64 header with the program headers at offset 64, padded with a byte
// pattern to file_size.  Tests damage copies of it to make malformed files.
inline std::vector<uint8_t> make_elf(std::vector<Test_phdr> const &phdrs, size_t file_size,
                                     uint64_t entry = 0)
{
  std::vector<uint8_t> f(file_size);
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = uint8_t(0x11 + i * 7);
  auto put = [&](size_t at, uint64_t v, unsigned n) { put_le(f, at, n, v); };
  memset(f.data(), 0, 64);
  memcpy(f.data(), "\x7f" "ELF", 4);
  f[4] = 2; f[5] = 1; f[6] = 1;
  put(16, 2, 2); put(18, 183, 2); put(20, 1, 4); put(24, entry, 8);
  put(32, 64, 8); put(52, 64, 2); put(54, 56, 2); put(56, phdrs.size(), 2);
  for (size_t i = 0; i < phdrs.size(); ++i) {
    size_t h = 64 + 56 * i;
    Test_phdr const &p = phdrs[i];
    put(h, p.type, 4); put(h + 4, p.flags, 4); put(h + 8, p.offset, 8);
    put(h + 16, p.paddr, 8); put(h + 24, p.paddr, 8); put(h + 32, p.filesz, 8);
    put(h + 40, p.memsz, 8); put(h + 48, p.align, 8);
  }
  return f;
}

template <typename T> void poke(std::vector<uint8_t> &f, size_t at, T v)
{
  memcpy(f.data() + at, &v, sizeof(v));
}

// What a run into the exit path printed before the key prompt of the exit procedure.
inline std::string before_exit(std::string const &out)
{
  static const std::string tail = "\n\n\e[1mKey press reboots...\e[m\nRebooting.\n\n";
  EXPECT_GE(out.size(), tail.size());
  if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail)) {
    ADD_FAILURE() << "no exit tail in: " << out;
    return out;
  }
  return out.substr(0, out.size() - tail.size());
}

// Test RAM mapped over the fixtures' link addresses, entered as the one RAM region, with a
// test platform for the exit path and fresh region lists before and after.
struct Loader_ram : testing::Test
{
  Test_platform_scope platform;
  Mapped_ram ram{test_ram_base, test_ram_size};
  void SetUp() override
  {
    Fresh_region_lists::reset();
    ram_list.add(Region(test_ram_base, test_ram_base + test_ram_size - 1, ".ram", Region::Ram));
  }
  void TearDown() override { Fresh_region_lists::reset(); }

  // Reserves and loads the fixture kernel as the start-up sequence does; with blocked, a
  // reserved page at its linked place moves it by 2 MiB.
  Module load_kernel(uint64_t *offset, bool blocked)
  {
    if (blocked)
      regions_list.add(Region(test_ram_base, test_ram_base + 0xFFF, ".blocker", Region::Arch));
    Module m = place_module(test_module_addr, read_fixture("kernel.elf"), "rom/kernel");
    reserve_module_data(m);
    capture_stdout([&] {
      reserve_binary(m, Region::Kern, offset, 0, kernel_min_align);
      load_binary(m, "[KERNEL]", *offset);
    });
    return m;
  }
};
