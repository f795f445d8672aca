#pragma once
// Boot images made in memory for host tests: an image info block and an appended area with
// header, records, strings, attribute blocks and module contents, laid out as the image builder
// lays them out.  Tests corrupt single fields afterwards to make malformed images.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "boot_image_format.h"
#include "boot_modules.h"
#include "bootimage.h"
#include "le_put.h"

struct Test_module
{
  uint64_t flags = 0;          // the kind in bits 0-2
  std::string name = "mod";
  std::string cmdline = "mod";
  std::vector<uint8_t> attrs;  // the whole block with "ATTR"; empty: no block
  std::vector<uint8_t> contents = {0x5a};
};

// One attribute entry; head's width codes decide how wide the two lengths are written.
inline std::vector<uint8_t> attr_entry(std::string const &key, std::string const &value,
                                       uint8_t head = 0x80)
{
  std::vector<uint8_t> e{head};
  append_le(e, Boot_image::attr_width(head), key.size());
  append_le(e, Boot_image::attr_width(head >> 2), value.size());
  e.insert(e.end(), key.begin(), key.end());
  e.insert(e.end(), value.begin(), value.end());
  return e;
}

// "ATTR", the entries, the terminating 0.
inline std::vector<uint8_t> attr_block(std::vector<std::vector<uint8_t>> const &entries)
{
  std::vector<uint8_t> b{'A', 'T', 'T', 'R'};
  for (auto const &e : entries)
    b.insert(b.end(), e.begin(), e.end());
  b.push_back(0);
  return b;
}

class Test_image
{
public:
  // Offsets from the image base.  The info block sits at an odd place: nothing may assume its
  // alignment.
  static constexpr uint64_t info_off = 0x43;
  static constexpr uint64_t appended_off = 0x1000;
  static constexpr uint64_t header_off = appended_off + 8;  // behind "ATTR", 0, padding

  // Lays the image out at where (which must hold size_needed() bytes), or in memory of its own.
  explicit Test_image(std::vector<Test_module> const &mods,
                      std::string const &loader_cmdline = "bootstrap -x", uint8_t *where = nullptr,
                      uint64_t link_base = 0)
  {
    uint64_t cursor = header_off + sizeof(Boot_image::Mod_header) +
                      mods.size() * sizeof(Boot_image::Mod_info);
    uint64_t const strings_off = cursor;
    cursor += loader_cmdline.size() + 1;
    for (auto const &m : mods)
      cursor += m.name.size() + m.cmdline.size() + 2 * (Boot_image::md5_hex_len + 1) + 2;
    for (auto const &m : mods)
      cursor += m.attrs.size();
    uint64_t mods_off = round_page(cursor);
    uint64_t size = mods_off;
    for (auto const &m : mods)
      size += round_page(m.contents.size());

    _size = size;
    if (!where) {
      _own = static_cast<uint8_t *>(aligned_alloc(4096, size));
      where = _own;
    }
    memset(where, 0, size);
    _base = reinterpret_cast<uint64_t>(where);
    _end = _base + size;

    uint8_t *info = at(info_off);
    memcpy(info, Boot_image::info_magic, sizeof(Boot_image::info_magic));
    put(info + Boot_image::info_processed_mark_off, 4, Boot_image::processed_mark_value);
    put(info + Boot_image::info_word40_off, 8, Boot_image::word40_value);
    put(info + Boot_image::info_link_base_off, 8, link_base);
    put(info + Boot_image::info_loader_end_off, 8, link_base + appended_off);
    put(info + Boot_image::info_appended_start_off, 8, link_base + appended_off);
    put(info + Boot_image::info_module_header_offset_off, 8, header_off);
    put(info + Boot_image::info_word88_off, 8, appended_off);

    memcpy(at(appended_off), Boot_image::attr_magic, 4);
    auto *h = reinterpret_cast<Boot_image::Mod_header *>(at(header_off));
    memcpy(h->magic, Boot_image::header_magic, 32);
    h->num_mods = uint32_t(mods.size());
    h->records_offset = sizeof(Boot_image::Mod_header);

    uint64_t s = strings_off;
    h->cmdline_offset = string(s, loader_cmdline) - header_off;
    for (size_t i = 0; i < mods.size(); ++i) {
      Test_module const &m = mods[i];
      uint64_t const rec = header_off + h->records_offset + i * sizeof(Boot_image::Mod_info);
      memcpy(at(rec), Boot_image::record_magic, 32);
      put_field(i, offsetof(Boot_image::Mod_info, flags), 8, m.flags);
      put_field(i, offsetof(Boot_image::Mod_info, name_offset), 8, string(s, m.name) - rec);
      put_field(i, offsetof(Boot_image::Mod_info, cmdline_offset), 8, string(s, m.cmdline) - rec);
      put_field(i, offsetof(Boot_image::Mod_info, md5_compressed_offset), 8,
                string(s, Boot_image::md5_of_empty) - rec);
      put_field(i, offsetof(Boot_image::Mod_info, md5_offset), 8,
                string(s, Boot_image::md5_of_empty) - rec);
    }
    for (size_t i = 0; i < mods.size(); ++i) {
      Test_module const &m = mods[i];
      uint64_t const rec = header_off + h->records_offset + i * sizeof(Boot_image::Mod_info);
      if (!m.attrs.empty()) {
        memcpy(at(s), m.attrs.data(), m.attrs.size());
        put_field(i, offsetof(Boot_image::Mod_info, attrs_offset), 8, s - rec);
        s += m.attrs.size();
      }
      if (!m.contents.empty())
        memcpy(at(mods_off), m.contents.data(), m.contents.size());
      put_field(i, offsetof(Boot_image::Mod_info, start_offset), 8, mods_off - rec);
      put_field(i, offsetof(Boot_image::Mod_info, size), 4, m.contents.size());
      put_field(i, offsetof(Boot_image::Mod_info, size_uncompressed), 4, m.contents.size());
      mods_off += round_page(m.contents.size());
    }
    _strings_end = s;
  }
  ~Test_image() { free(_own); }
  Test_image(Test_image const &) = delete;
  Test_image &operator=(Test_image const &) = delete;

  static uint64_t round_page(uint64_t v) { return (v + 4095) & ~uint64_t(4095); }

  uint64_t base() const { return _base; }
  uint64_t end() const { return _end; }
  uint64_t size() const { return _size; }
  uint64_t header() const { return _base + header_off; }
  uint64_t appended() const { return _base + appended_off; }
  uint8_t *info() const { return at(info_off); }
  uint8_t *at(uint64_t off) const { return reinterpret_cast<uint8_t *>(_base + off); }
  uint8_t *record(size_t i) const
  {
    return at(header_off + sizeof(Boot_image::Mod_header) + i * sizeof(Boot_image::Mod_info));
  }
  uint64_t record_addr(size_t i) const { return reinterpret_cast<uint64_t>(record(i)); }
  uint64_t get_field(size_t i, unsigned off, unsigned width) const
  {
    return Boot_image::read_le(record(i) + off, width);
  }
  void put_field(size_t i, unsigned off, unsigned width, uint64_t v)
  {
    put(record(i) + off, width, v);
  }
  // Where record i's module lies now.
  uint64_t module_start(size_t i) const
  {
    return record_addr(i) + get_field(i, offsetof(Boot_image::Mod_info, start_offset), 8);
  }

  // Every record's digest string gets the MD5 of the module's contents (OpenSSL's, through the
  // image builder); as laid out, each holds the digest of empty input.
  void put_real_digests()
  {
    auto *h = reinterpret_cast<Boot_image::Mod_header *>(header());
    for (size_t i = 0; i < h->num_mods; ++i) {
      uint64_t const at = record_addr(i) + get_field(i, offsetof(Boot_image::Mod_info, md5_offset), 8);
      std::string const d = bootimage::md5_hex(reinterpret_cast<const uint8_t *>(module_start(i)),
                                               get_field(i, offsetof(Boot_image::Mod_info, size), 4));
      memcpy(reinterpret_cast<char *>(at), d.c_str(), d.size() + 1);
    }
  }

  void init(uint64_t image_end = 0) { init_modules_infos(info(), _base, image_end ? image_end : _end); }

  static void put(uint8_t *p, unsigned width, uint64_t v) { put_le(p, width, v); }

private:
  uint64_t string(uint64_t &s, std::string const &text)
  {
    uint64_t const at_off = s;
    memcpy(at(s), text.c_str(), text.size() + 1);
    s += text.size() + 1;
    return at_off;
  }

  uint8_t *_own = nullptr;
  uint64_t _base = 0, _end = 0, _size = 0, _strings_end = 0;
};
