#pragma once
// What an image would place where, for `bootimage inspect --json` and the memory picture
// (tools/memory-picture.py): the ranges the loader keeps for itself at the raw entry
// (loader_ranges) and every binary's loadable segments at their linked places, read by the
// loader's own ELF reader, so that the picture of an image shows what the loader would take.
#include <stdint.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bootimage.h"

namespace bootimage {

// {"loader_ranges": [{first, last, what}], "binaries": [{index, name, kind_name, entry,
// movable, segments: [{first, last, file_size}]}]}; inclusive ranges.  A binary the loader's
// reader refuses has "error" instead of segments.
nlohmann::json placement_json(const std::vector<uint8_t> &image, const Image_view &v);

} // namespace bootimage
