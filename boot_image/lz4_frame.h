#pragma once
// Decoding a compressed module: one LZ4 frame (the format of the lz4 tool and of liblz4's frame
// API) turned into the module's contents, block by block through liblz4's LZ4_decompress_safe,
// which writes nothing outside the room it is given and reads nothing outside the stream.  The
// loader decodes into the module's place in RAM; the image builder's verify and extract decode
// into a buffer, with the same code and the same words for what is wrong.
//
// The frame's own checksums (of its header, its blocks, its contents) are skipped, not checked:
// the record's two MD5 digests cover the stored and the decoded bytes ("-verify").  A frame that
// needs a dictionary, a second frame, or bytes behind the frame are refused.
#include <stddef.h>
#include <stdint.h>

// What the loader says when a compressed module cannot be decoded, and the builder when it
// refuses such an image (a printf format: the index, the name, the reason).
extern const char compressed_module_format[];  // "Module %u '%s': %s"

// Whether a record that does not say plain (its stored size differs from its RAM size) can be
// decoded, judged from its sizes and the frame header alone: stored points at its size stored
// bytes.  False with the reason in why for sizes that differ without an LZ4 frame, a RAM size
// of 0, and a frame header lz4_frame_header refuses.
bool compressed_module_readable(uint32_t size, uint32_t ram_size, const uint8_t *stored, char *why, size_t why_size);

// Why a compressed module is refused where the loader runs without its copy phase ("-nommu").
extern const char compressed_needs_copy_phase[];

// The frame header's fields that decoding needs.
struct Lz4_frame
{
  uint64_t blocks;          // offset of the first block from the frame's start
  uint32_t block_max;       // largest decoded block
  bool independent;         // blocks do not refer to the ones before
  bool block_checksums, content_checksum;
  bool has_content_size;
  uint64_t content_size;
};

// Reads the frame header of the stored bytes [src, src + size).  False, with the reason in why,
// when they are no frame this decoder takes, or the frame states a content size other than
// ram_size.  Reads only the header: the loader refuses such a module before anything moves.
bool lz4_frame_header(const uint8_t *src, uint64_t size, uint64_t ram_size, Lz4_frame *frame, char *why,
                      size_t why_size);

// Decodes the frame [src, src + size) into dst, which has room for ram_size bytes and does not
// overlap the stored bytes.  True when the frame decodes to exactly ram_size bytes and ends where
// the stored bytes end; else false with the reason in why (dst may then hold anything).
bool lz4_frame_decode(const uint8_t *src, uint64_t size, uint8_t *dst, uint64_t ram_size, char *why,
                      size_t why_size);
