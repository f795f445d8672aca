#pragma once
// MD5 (RFC 1321) of bytes in memory, for checking module contents against the digests their
// records carry.  The loader carries its own: it runs before anything but its own runtime.
#include <stddef.h>
#include <stdint.h>

constexpr unsigned md5_digest_size = 16;

// The digest of the size bytes at data.  Any alignment; 4-byte aligned input is read by words.
void md5(const void *data, size_t size, uint8_t digest[md5_digest_size]);
