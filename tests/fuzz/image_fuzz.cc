// Fuzz target: the image builder's readers on arbitrary files: read_image, verify_image, the
// checks of the binaries an image carries, and the tool's own "inspect", "inspect --json" and
// "verify --json" commands (the command code is compiled in with its main renamed).  The input is handed to the commands as a file in
// memory.  Whatever the bytes, the readers must neither crash nor throw anything but the
// builder's Error, verify must fail what read_image faults, and a file the commands reject
// must end with exit status 1.  The loader's own start runs on the same file: where it stops,
// verify's account of the loader's refusals must give the loader's reason.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "bootimage.h"
#include "fuzz_support.h"
#include "image_info.h"
#include "signature.h"

int bootimage_main(int argc, char **argv);

namespace {

int image_fd = -1;
std::string image_path;

int command(std::vector<std::string> args)
{
  std::vector<char *> argv;
  static char tool[] = "bootimage";
  argv.push_back(tool);
  for (std::string &a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int const status = bootimage_main(int(argv.size() - 1), argv.data());
  fflush(stdout);
  fflush(stderr);
  return status;
}

// What the loader printed while f ran, into a buffer in place of stdout.
template <typename F>
std::string printed(F f)
{
  static char buf[8192];
  FILE *const saved = stdout;
  FILE *const into = fmemopen(buf, sizeof buf, "w");
  if (!into)
    abort();
  stdout = into;
  f();
  fflush(into);
  long const n = ftell(into);
  fclose(into);
  stdout = saved;
  return std::string(buf, size_t(n < 0 ? 0 : n));
}

// The loader's stop message: the line in front of the exit path's key prompt.
std::string stop_message(const std::string &out)
{
  size_t const prompt = out.find("\n\n\x1b[1mKey press");
  if (prompt == std::string::npos)
    return "";
  size_t const line = out.rfind('\n', prompt - 1);
  return out.substr(line == std::string::npos ? 0 : line + 1, prompt - (line == std::string::npos ? 0 : line + 1));
}

// Texts with every word of hex digits made '#': the loader prints addresses in memory, verify
// file offsets.
std::string numbers_out(const std::string &s)
{
  static const std::regex number("\\b(0x)?[0-9a-f]+\\b");
  return std::regex_replace(s, number, "#");
}

// Whether the loader's verdict on the image start is the same at every base it may run at, so
// that verify's at base 0 gives the same reason: the info block's addresses move by the base
// alone (link_base 0) and lie inside the file, so that none wraps.  verify refuses any other
// info block on its own ("link_base is ..., expected 0", offsets outside the file).
bool base_free_info(const std::vector<uint8_t> &image)
{
  const uint8_t *m = reinterpret_cast<const uint8_t *>(Boot_image::info_magic);
  auto info = std::search(image.begin(), image.end(), m, m + sizeof Boot_image::info_magic);
  if (image.end() - info < Boot_image::info_size)
    return false;
  auto field = [&](unsigned off) { return Boot_image::read_le(&*info + off, 8); };
  return field(Boot_image::info_link_base_off) == 0 && field(Boot_image::info_appended_start_off) <= image.size() &&
         field(Boot_image::info_loader_end_off) <= image.size() &&
         field(Boot_image::info_module_header_offset_off) <= image.size();
}

// The loader's own start on the file as the firmware would have loaded it: its end from its PE
// headers, the image info block, its range ".bootstrap", the module regions, the kernel for
// node 0 (RAM taken to hold the whole image, as under UEFI).  True when the loader stops, with
// its message in *why.  Files whose headers put the end past the file are left out: the loader
// would read memory behind it, and verify faults them for that.
bool loader_stops(std::vector<uint8_t> image, std::string *why)
{
  const uint8_t *m = reinterpret_cast<const uint8_t *>(Boot_image::info_magic);
  auto info = std::search(image.begin(), image.end(), m, m + sizeof Boot_image::info_magic);
  if (image.size() < 4096 || info == image.end() || image.end() - info < Boot_image::info_size)
    return false;
  uint64_t const base = uint64_t(image.data());
  uint64_t const own_end = Boot_image::read_le(&*info + Boot_image::info_loader_end_off, 8);
  uint64_t end = 0;
  bool ended = false;
  *why = stop_message(printed([&] { ended = !fuzz::run([&] { end = pe_image_end(image.data()); }); }));
  if (ended)
    return true;
  if (end - base > image.size() || own_end == 0 || own_end > image.size())
    return false;
  fuzz::fresh_region_lists();
  image_loaded_by_firmware = true;
  Boot_modules_image_mode &store = fuzz::platform;
  bool went_on = true;
  *why = stop_message(printed([&] {
    went_on = fuzz::run([&] {
      init_modules_infos(&*info, base, end, base + own_end);
      regions_list.add(Region(base, base + own_end - 1, ".bootstrap", Region::Boot));
      store.reserve();
      if (store.find_module(Boot_image::Kind_kernel, 0) < 0)
        throw fuzz::Exit_path{};  // "No kernel module available", after what find_module printed
    });
  }));
  if (!went_on && why->empty())
    *why = "No kernel module available";
  mod_header = nullptr;
  return !went_on;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  current_platform = &fuzz::platform;
  fuzz::silence_stdout();
  image_fd = memfd_create("fuzz-image", 0);
  if (image_fd < 0)
    abort();
  image_path = "/proc/self/fd/" + std::to_string(image_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<uint8_t> const file(data, data + size);

  bootimage::Image_view view;
  std::vector<std::string> faults;
  bool const readable = bootimage::read_image(file, view, faults);
  // The verify command also checks the kernel, root pager and root task unless told not to.
  // verify adds the signature's faults (a certificate table that overlaps the sections, ...).
  std::vector<std::string> verdict = bootimage::verify_all(file, true);
  for (std::string &f : bootimage::check_signature(file, ""))
    verdict.push_back(std::move(f));
  if (!readable || !faults.empty())
    fuzz::check(!verdict.empty(), "verify passes an image that read_image faults");
  std::string why;
  if (loader_stops(file, &why)) {
    std::string refusals;
    for (const std::string &r : bootimage::loader_refusals(file))
      refusals += r + "\n";
    fuzz::check(!refusals.empty(), "the loader stops on metadata that verify lets through");
    if (base_free_info(file))
      fuzz::check(numbers_out(refusals).find(numbers_out(why)) != std::string::npos,
                  "verify refuses metadata the loader stops on, but not for the loader's reason");
  }
  if (readable)
    fuzz::check(view.records.size() <= view.num_mods, "more records than the header holds");

  if (ftruncate(image_fd, 0) || pwrite(image_fd, data, size, 0) != ssize_t(size))
    abort();
  int const inspect = command({"inspect", image_path});
  int const inspect_json = command({"inspect", image_path, "--json"});
  int const verify = command({"verify", image_path, "--json"});
  fuzz::check(inspect == inspect_json, "inspect and inspect --json disagree");
  fuzz::check(inspect == 0 || inspect == 1, "inspect exit status");
  fuzz::check(verify == (verdict.empty() ? 0 : 1), "verify exit status");
  return 0;
}
