/*
 * Reads the whole file into a byte vector, then copies it into word storage, where the start plus
 * the requested shift becomes the blob. The accessors point into that storage, so their results
 * last only as long as the object.
 */
#pragma once
// A compiled device-tree fixture (FIXTURE_DIR/NAME.dtb) in 8-byte aligned memory, optionally
// moved off the alignment by a few bytes.
#include <stdint.h>
#include <string.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <gtest/gtest.h>

class Dtb_fixture
{
public:
  explicit Dtb_fixture(const char *name, size_t misalign = 0)
  {
    std::string path = std::string(FIXTURE_DIR) + "/" + name + ".dtb";
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
      ADD_FAILURE() << "cannot read " << path;
    _size = bytes.size();
    // Two words beyond the rounded-down count leave at least 9 spare bytes for misalign: 17 bytes
    // get 4 words (32 bytes), so 15 are spare.
    _words.resize(_size / 8 + 2);
    _blob = reinterpret_cast<uint8_t *>(_words.data()) + misalign;
    memcpy(_blob, bytes.data(), _size);
  }
  Dtb_fixture(Dtb_fixture const &) = delete;
  Dtb_fixture &operator=(Dtb_fixture const &) = delete;

  uint8_t *blob() const { return _blob; }
  uint64_t addr() const { return reinterpret_cast<uintptr_t>(_blob); }
  size_t size() const { return _size; }
  bool contains(const void *p) const
  {
    return p >= static_cast<const void *>(_blob) && p < static_cast<const void *>(_blob + _size);
  }

private:
  std::vector<uint64_t> _words;
  uint8_t *_blob;
  size_t _size;
};
