#pragma once
// The loader part of an image (the stub's bytes in front of the appended area): the digests the
// builder records of it, and verify's check of it against that record and against the rules the
// loader's entry relies on before anything could report a fault.
#include <stdint.h>

#include <string>
#include <vector>

#include "bootimage.h"

namespace bootimage {

// The value of the loader digest attribute (Boot_image::attr_key_loader_digest) for the file
// whose loader part ends at appended_start, its own code and data at loader_end.
std::string loader_digest(const std::vector<uint8_t> &file, const Pe_image &pe, uint64_t loader_end,
                          uint64_t appended_start);
// A value of the same length, for laying out the image before its loader part is final.
std::string loader_digest_placeholder();

// The faults of the loader part of a readable image v of file: the first instruction, the branch
// to the raw entry, text_offset, the relocation table (every entry a relative one for an aligned
// word inside the loader's code and data, as the raw entry's relocation loop demands), and each
// part whose bytes are not those the builder recorded.  An image without the record (an older
// builder's) gives a warning instead of the digest comparison.
void check_loader_part(const std::vector<uint8_t> &file, const Image_view &v, std::vector<std::string> &faults,
                       std::vector<std::string> *warnings);

} // namespace bootimage
