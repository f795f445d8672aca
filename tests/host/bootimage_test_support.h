#pragma once
// What the image builder's tests share: a reader of little-endian fields at literal offsets, the
// sample image's plan, a temporary folder, and the loader's module header kept across a test.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "boot_modules.h"
#include "bootimage.h"
#include "file_names.h"
#include "elf_image.h"
#include "fresh_region_lists.h"
#include "image_info.h"
#include "kernel_check.h"
#include "le_put.h"
#include "pe_stub.h"
#include "test_platform.h"

using namespace bootimage;
namespace fs = std::filesystem;

inline uint64_t le(const std::vector<uint8_t> &b, uint64_t off, unsigned width)
{
  EXPECT_LE(off + width, b.size());
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;)
    v = v << 8 | b[off + i];
  return v;
}

inline std::string cstr(const std::vector<uint8_t> &b, uint64_t off)
{
  return std::string(reinterpret_cast<const char *>(&b[off]));
}

inline std::string hx(uint64_t v)
{
  char b[24];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

inline std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Three modules: a kernel with two attributes, a root task with arguments, and a file of
// exactly one page (its padding must be nothing).
inline Image_spec sample_spec()
{
  Image_spec s;
  s.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf -serial_esc", bytes("KERNEL CONTENTS"),
                       {{"nodes", "0-1"}, {"reloc", "1"}}});
  s.modules.push_back({Boot_image::Kind_roottask, "root", "root some args", std::vector<uint8_t>(5000, 0xab), {}});
  s.modules.push_back({Boot_image::Kind_other, "page.bin", "page.bin", std::vector<uint8_t>(4096, 0x11), {}});
  return s;
}

inline std::vector<std::string> record_faults(const std::vector<std::string> &faults, const std::string &prefix)
{
  std::vector<std::string> out;
  for (const std::string &f : faults)
    if (f.compare(0, prefix.size(), prefix) == 0)
      out.push_back(f);
  return out;
}

// The loader's global must not point into a test's buffer after the test.
struct Keep_header
{
  Boot_image::Mod_header *saved = mod_header;
  ~Keep_header() { mod_header = saved; }
};

struct Temp_dir
{
  fs::path path;
  Temp_dir()
  {
    std::string t = (fs::temp_directory_path() / "bootimage-test-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~Temp_dir() { fs::remove_all(path); }
  std::string write(const std::string &name, const std::vector<uint8_t> &data) const
  {
    std::ofstream(path / name, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
    return (path / name).string();
  }
  std::string write(const std::string &name, const std::string &text) const { return write(name, bytes(text)); }
};

// The message of the Error f throws, or "no error".
template <typename F>
std::string error_of(F f)
{
  try {
    f();
  } catch (const Error &e) {
    return e.what();
  }
  return "no error";
}

inline std::set<std::string> names_in(const fs::path &dir)
{
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}
