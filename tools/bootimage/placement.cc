// The placement part of `bootimage inspect --json` (placement.h).
#include "placement.h"

#include "elf.h"
#include "kernel_check.h"

namespace bootimage {

// Lists the loader's ranges, then decodes each kernel, tessel or roottask record and walks its ELF
// segments. Records of other kinds, and those whose contents cannot be read, are skipped without
// an entry.
nlohmann::json placement_json(const std::vector<uint8_t> &image, const Image_view &v)
{
  nlohmann::json out = {{"loader_ranges", nlohmann::json::array()}, {"binaries", nlohmann::json::array()}};
  for (const Loader_range &r : loader_ranges(image))
    out["loader_ranges"].push_back({{"first", r.first}, {"last", r.last}, {"what", r.what}});
  for (const Record_view &r : v.records) {
    uint64_t const kind = r.flags & Boot_image::kind_mask;
    std::vector<uint8_t> contents;  // a compressed binary decoded, as the loader reads it
    std::string why;
    if ((kind != Boot_image::Kind_kernel && kind != Boot_image::Kind_tessel && kind != Boot_image::Kind_roottask) ||
        !module_contents(image, r, contents, why))
      continue;
    // The reader is given plain addresses into contents, so the vector must stay alive and
    // unchanged while file is in use.
    uint64_t const at = reinterpret_cast<uint64_t>(contents.data());
    Elf_file const file(Module{at, at + contents.size(), r.name.c_str(), nullptr});
    nlohmann::json b = {{"index", r.index}, {"name", r.name}, {"kind", kind}};
    if (!file.ok()) {
      b["error"] = file.error();
      out["binaries"].push_back(b);
      continue;
    }
    bool movable = false;
    nlohmann::json segments = nlohmann::json::array();
    file.each([&](Segment const &s) {
      // Tested apart from the SEG_ALLOC filter, so a dynamic segment counts even when it is not
      // listed.
      if ((s.kind & SEG_KIND_MASK) == SEG_DYNAMIC)
        movable = true;
      // Empty segments are left out because mem_size - 1 would wrap. One at 0x80000 of 0x1000
      // bytes ends at 0x80fff.
      if ((s.kind & SEG_ALLOC) && s.mem_size)
        segments.push_back({{"first", s.paddr}, {"last", s.paddr + (s.mem_size - 1)}, {"file_size", s.file_size}});
      return 0;
    });
    b["entry"] = file.entry();
    b["movable"] = movable;
    b["segments"] = segments;
    out["binaries"].push_back(b);
  }
  return out;
}

} // namespace bootimage
