// Fuzz target: a compressed module's stored bytes and its record's sizes through the loader's
// decode path: the check that comes before anything moves (compressed_module_readable) and the
// decoding itself (lz4_frame_decode) into room of exactly the RAM size, so that a write behind
// it or a read behind the stored bytes is reported.  Where liblz4's own frame decoder (which
// also checks the frame's checksums) takes the same bytes whole and gives exactly the RAM size,
// the loader must give the same bytes.
//
// Input: the RAM size (4 bytes, little-endian, taken modulo 8 MiB + 1), then the stored bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <lz4frame.h>

#include "fuzz_support.h"
#include "le_bytes.h"
#include "lz4_frame.h"

namespace {

constexpr uint32_t ram_limit = 8u << 20;

// liblz4's frame decoder over the whole input: true when it ends exactly at the end of a frame
// that decodes to exactly ram_size bytes, which are then in out.
bool reference_decode(const uint8_t *src, size_t size, uint8_t *out, uint32_t ram_size)
{
  LZ4F_dctx *dctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)))
    return false;
  size_t in = 0, produced = 0;
  bool ended = false, failed = false;
  while (!failed && in < size) {
    size_t out_size = ram_size - produced, in_size = size - in;
    size_t const hint = LZ4F_decompress(dctx, out + produced, &out_size, src + in, &in_size, nullptr);
    failed = LZ4F_isError(hint) || (in_size == 0 && out_size == 0);
    in += in_size;
    produced += out_size;
    if (!failed && hint == 0) {
      ended = true;
      break;
    }
  }
  LZ4F_freeDecompressionContext(dctx);
  return !failed && ended && in == size && produced == ram_size;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start_loader_target(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 4 || size - 4 > UINT32_MAX)
    return 0;
  uint32_t const ram_size = uint32_t(read_le(data, 4) % (ram_limit + 1));
  uint32_t const stored_size = uint32_t(size - 4);
  // The stored bytes in memory of their own size: a read behind them is reported.
  uint8_t *stored = static_cast<uint8_t *>(malloc(stored_size ? stored_size : 1));
  memcpy(stored, data + 4, stored_size);
  uint8_t *room = static_cast<uint8_t *>(malloc(ram_size ? ram_size : 1));
  char why[200];
  why[0] = 0;
  bool const readable = stored_size != ram_size &&
                        compressed_module_readable(stored_size, ram_size, stored, why, sizeof why);
  bool const decoded = readable && lz4_frame_decode(stored, stored_size, room, ram_size, why, sizeof why);
  // Equal sizes say plain: nothing to decode, nothing to refuse.
  fuzz::check(stored_size == ram_size || decoded || (why[0] && memchr(why, 0, sizeof why)),
              "a refusal without a reason");

  uint8_t *expected = static_cast<uint8_t *>(malloc(ram_size ? ram_size : 1));
  if (stored_size != ram_size && reference_decode(stored, stored_size, expected, ram_size)) {
    fuzz::check(decoded, "a frame liblz4's frame decoder takes is refused");
    fuzz::check(memcmp(room, expected, ram_size) == 0, "decoded bytes differ from liblz4's frame decoder");
  }
  free(expected);
  free(room);
  free(stored);
  return 0;
}
