// Compressed modules on the builder's side: LZ4 frames written with liblz4's frame API, and a
// module's contents read back through the loader's own decoder (lz4_frame.cc).
#include <lz4frame.h>
#include <lz4hc.h>

#include "bootimage.h"
#include "bytes.h"
#include "lz4_frame.h"

namespace bootimage {

// Builds the whole frame in one call: a buffer of the worst-case size for these preferences, then
// cut to the length the library returns.
std::vector<uint8_t> compress_lz4(const std::vector<uint8_t> &contents)
{
  LZ4F_preferences_t prefs = {};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.frameType = LZ4F_frame;
  // Records the uncompressed length in the frame header; LZ4F reads 0 here as "unknown", so empty
  // contents give a frame without that field.
  prefs.frameInfo.contentSize = contents.size();
  prefs.compressionLevel = LZ4HC_CLEVEL_MAX;
  std::vector<uint8_t> frame(LZ4F_compressFrameBound(contents.size(), &prefs));
  size_t const n = LZ4F_compressFrame(frame.data(), frame.size(), contents.data(), contents.size(), &prefs);
  // The return value is either a length or an error code, so it must be tested before it is used
  // as a size.
  if (LZ4F_isError(n))
    throw Error(std::string("LZ4 compression failed: ") + LZ4F_getErrorName(n));
  frame.resize(n);
  return frame;
}

// The frame must save at least one alignment unit once both sizes are rounded up, and a sixteenth
// of the contents: 160000 bytes need a frame of at most 150000.
bool worth_compressing(uint64_t frame_size, uint64_t contents_size)
{
  return align_up(frame_size, Boot_image::module_align) < align_up(contents_size, Boot_image::module_align) &&
         frame_size <= contents_size - contents_size / 16;
}

bool module_contents(const std::vector<uint8_t> &f, const Record_view &r, std::vector<uint8_t> &out, std::string &why)
{
  // Must come before the pointer below is formed from r.start.
  if (!r.contents_in_file) {
    why = "its stored bytes lie outside the file";
    return false;
  }
  const uint8_t *stored = f.data() + r.start;
  if (r.storage == Boot_image::Stored_plain) {
    out.assign(stored, stored + r.size);
    return true;
  }
  char reason[200];
  // Runs before out is sized, so a rejected record costs no allocation of its claimed
  // size_uncompressed.
  if (!compressed_module_readable(r.size, r.size_uncompressed, stored, reason, sizeof reason)) {
    why = reason;
    return false;
  }
  out.assign(r.size_uncompressed, 0);
  // On failure out stays at full size with unusable contents; callers must go by the result.
  if (!lz4_frame_decode(stored, r.size, out.data(), r.size_uncompressed, reason, sizeof reason)) {
    why = reason;
    return false;
  }
  return true;
}

} // namespace bootimage
