// Fuzz target: the image builder's readers on arbitrary files: read_image, verify_image, the
// checks of the binaries an image carries, and the tool's own "inspect", "inspect --json" and
// "verify --json" commands (the command code is compiled in with its main renamed).  The input is handed to the commands as a file in
// memory.  Whatever the bytes, the readers must neither crash nor throw anything but the
// builder's Error, verify must fail what read_image faults, and a file the commands reject
// must end with exit status 1.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "bootimage.h"
#include "kernel_check.h"
#include "fuzz_support.h"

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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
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
  std::vector<std::string> verdict = bootimage::verify_image(file);
  for (std::string &f : bootimage::loader_refusals(file))
    verdict.push_back(std::move(f));
  std::vector<std::string> const binary_faults = bootimage::check_image_binaries(file);
  verdict.insert(verdict.end(), binary_faults.begin(), binary_faults.end());
  if (!readable || !faults.empty())
    fuzz::check(!verdict.empty(), "verify passes an image that read_image faults");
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
