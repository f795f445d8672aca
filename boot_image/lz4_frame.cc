// One LZ4 frame decoded with liblz4's block decoder.  Frame layout (little-endian): magic
// 0x184D2204; FLG (bits 7-6 version 01, bit 5 blocks independent, bit 4 block checksums, bit 3
// content size present, bit 2 content checksum, bit 1 reserved, bit 0 dictionary ID present); BD
// (bits 6-4 the largest block: 4 = 64 KiB, 5 = 256 KiB, 6 = 1 MiB, 7 = 4 MiB; the other bits
// reserved); the content size (8 bytes) and the dictionary ID (4 bytes) when present; one header
// checksum byte.  Then blocks: a 4-byte size (bit 31 set: the block's bytes are stored as they
// are; a size of 0 is the end mark), the block's bytes, a 4-byte checksum when block checksums
// are on; behind the end mark a 4-byte content checksum when it is on.
#include "lz4_frame.h"

#include <string.h>

#include <lz4.h>

#include "boot_image_format.h"
#include "boot_image_rules.h"
#include "le_bytes.h"

const char compressed_module_format[] = "Module %u '%s': %s";
const char compressed_needs_copy_phase[] =
    "it is compressed, and compressed modules are decoded only with the MMU and caches on (not with -nommu)";

namespace {

constexpr uint32_t magic = 0x184D2204;
constexpr uint8_t flg_version_mask = 0xc0, flg_version_1 = 0x40;
constexpr uint8_t flg_independent = 0x20, flg_block_checksum = 0x10, flg_content_size = 0x08;
constexpr uint8_t flg_content_checksum = 0x04, flg_reserved = 0x02, flg_dict_id = 0x01;
constexpr uint8_t bd_reserved = 0x8f;
constexpr unsigned bd_size_shift = 4;
constexpr uint32_t block_uncompressed = 0x80000000u;
constexpr unsigned checksum_size = 4, block_size_size = 4;
constexpr uint64_t linked_window = 65536;

} // namespace

bool lz4_frame_header(const uint8_t *src, uint64_t size, uint64_t ram_size, Lz4_frame *f, char *why,
                      size_t why_size)
{
  if (size < 7 || read_le(src, 4) != magic)
    return refusal(why, why_size, "the stored %lu bytes are no LZ4 frame", (unsigned long)size);
  uint8_t const flg = src[4], bd = src[5];
  if ((flg & flg_version_mask) != flg_version_1)
    return refusal(why, why_size, "LZ4 frame of version %u (this loader decodes version 1)", unsigned(flg >> 6));
  if (flg & flg_dict_id)
    return refusal(why, why_size, "the LZ4 frame needs a dictionary");
  if ((flg & flg_reserved) || (bd & bd_reserved))
    return refusal(why, why_size, "the LZ4 frame header has reserved bits set (FLG %02x, BD %02x)", flg, bd);
  unsigned const code = (bd >> bd_size_shift) & 7;
  if (code < 4)
    return refusal(why, why_size, "the LZ4 frame's block size code %u is not 4 to 7", code);
  f->block_max = uint32_t(1) << (8 + 2 * code);
  f->independent = flg & flg_independent;
  f->block_checksums = flg & flg_block_checksum;
  f->content_checksum = flg & flg_content_checksum;
  f->has_content_size = flg & flg_content_size;
  uint64_t header = 6 + (f->has_content_size ? 8 : 0) + 1;
  if (size < header)
    return refusal(why, why_size, "the stored %lu bytes end inside the LZ4 frame header", (unsigned long)size);
  f->content_size = f->has_content_size ? read_le(src + 6, 8) : 0;
  if (f->has_content_size && f->content_size != ram_size)
    return refusal(why, why_size, "the LZ4 frame holds %lu bytes, the record's RAM size is %lu",
                  (unsigned long)f->content_size, (unsigned long)ram_size);
  f->blocks = header;
  return true;
}

bool lz4_frame_decode(const uint8_t *src, uint64_t size, uint8_t *dst, uint64_t ram_size, char *why,
                      size_t why_size)
{
  Lz4_frame f;
  if (!lz4_frame_header(src, size, ram_size, &f, why, why_size))
    return false;
  uint64_t in = f.blocks, out = 0;
  for (unsigned block = 0;; ++block) {
    if (size - in < block_size_size)
      return refusal(why, why_size, "the LZ4 frame ends at stored byte %lu without its end mark",
                    (unsigned long)size);
    uint32_t const word = uint32_t(read_le(src + in, block_size_size));
    in += block_size_size;
    if (word == 0)
      break;
    uint32_t const n = word & ~block_uncompressed;
    if (n > f.block_max || n > size - in)
      return refusal(why, why_size, "LZ4 block %u at stored byte %lu: its size %u %s", block,
                    (unsigned long)(in - block_size_size), n,
                    n > f.block_max ? "is larger than the frame's blocks" : "runs past the stored bytes");
    uint64_t const room = ram_size - out < f.block_max ? ram_size - out : f.block_max;
    if (word & block_uncompressed) {
      if (n > room)
        return refusal(why, why_size, "the LZ4 frame decodes to more than the RAM size %lu",
                      (unsigned long)ram_size);
      memcpy(dst + out, src + in, n);
      out += n;
    } else {
      const char *from = reinterpret_cast<const char *>(src + in);
      char *to = reinterpret_cast<char *>(dst + out);
      // Linked blocks may refer to the 64 KiB decoded in front of them, which lie right there.
      int const prefix = int(out < linked_window ? out : linked_window);
      int const got = f.independent ? LZ4_decompress_safe(from, to, int(n), int(room))
                                    : LZ4_decompress_safe_usingDict(from, to, int(n), int(room), to - prefix, prefix);
      if (got < 0)
        return refusal(why, why_size,
                      "LZ4 block %u at stored byte %lu does not decode (damaged, or more than the RAM size %lu)",
                      block, (unsigned long)(in - block_size_size), (unsigned long)ram_size);
      out += uint64_t(got);
    }
    in += n;
    if (f.block_checksums) {
      if (size - in < checksum_size)
        return refusal(why, why_size, "the LZ4 frame ends at stored byte %lu without its end mark",
                      (unsigned long)size);
      in += checksum_size;
    }
  }
  if (f.content_checksum) {
    if (size - in < checksum_size)
      return refusal(why, why_size, "the LZ4 frame ends at stored byte %lu inside its content checksum",
                    (unsigned long)size);
    in += checksum_size;
  }
  if (in != size)
    return refusal(why, why_size, "%lu stored bytes behind the end of the LZ4 frame", (unsigned long)(size - in));
  if (out != ram_size)
    return refusal(why, why_size, "the LZ4 frame decodes to %lu bytes, the record's RAM size is %lu",
                  (unsigned long)out, (unsigned long)ram_size);
  return true;
}

bool compressed_module_readable(uint32_t size, uint32_t ram_size, const uint8_t *stored, char *why, size_t why_size)
{
  if (Boot_image::module_storage(size, ram_size, stored) != Boot_image::Stored_lz4)
    return refusal(why, why_size, "its stored size %u and RAM size %u differ, but the stored bytes are no LZ4 frame",
                  size, ram_size);
  if (ram_size == 0)
    return refusal(why, why_size, "its RAM size is 0");
  Lz4_frame frame;
  return lz4_frame_header(stored, size, ram_size, &frame, why, why_size);
}
