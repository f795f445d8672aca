#pragma once
// Checks of the binaries an image carries, made before they reach a board: the kernel must be
// an AArch64 ELF executable that brings a kernel info page and an options record the loader can
// find and fill, the root pager and the root task AArch64 ELF executables, and no binary that
// the loader cannot move may lie on a range the loader keeps for itself.  Every fault says what
// was expected, what was found, and where the kernel contract describes it.
#include <stdint.h>
#include <string>
#include <vector>

namespace bootimage {

// The document that describes what the loader expects of a kernel.
extern const char kernel_contract_doc[];

// A range the loader reserves for itself before it places any binary, as far as the image
// tells it: [first, last], inclusive.
struct Loader_range
{
  uint64_t first, last;
  std::string what;
};

// The ranges an image occupies on the Raspberry Pi 3 and 4 when the firmware enters it raw at
// its arm64 header's text_offset: the secondary CPUs' spin page, the loader's own code and
// data, and the module header with its records and strings.  Empty when the file carries no
// arm64 image header or its image info block cannot be read.
std::vector<Loader_range> loader_ranges(const std::vector<uint8_t> &image);

// One binary of the image.
struct Binary
{
  unsigned kind;         // Boot_image::Kind_kernel, Kind_tessel or Kind_roottask
  std::string name;
  const uint8_t *data;
  uint64_t size;
};

// The faults of one binary, each a whole sentence naming the binary ("kernel 'k.elf': ...").
std::vector<std::string> check_binary(const Binary &b, const std::vector<Loader_range> &taken);

// The faults of the kernel, root pager and root task the loader loads from a built image (for
// node 0; a record it leaves out is a warning of verify's); empty when the image's records
// cannot be read (verify reports that on its own).
std::vector<std::string> check_image_binaries(const std::vector<uint8_t> &image);

} // namespace bootimage
