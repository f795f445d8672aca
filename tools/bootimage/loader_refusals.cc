// The loader's own refusals of an image's metadata, for "bootimage verify".  Its end by the PE
// headers (check_pe_end) and the image start (check_image_start: everything the image info
// block and the records point to lies inside the appended area [appended_start, end of the
// image)) are judged by the loader's own functions, on the file as a loader at base 0 sees it,
// with the loader's messages; so are the "nodes" that decide which record is node 0's kernel.
// What the loader decides through its region lists is judged here: a module of size 0, and
// modules that overlap its own range, the module info area or each other.  The layout checks
// of verify_image look at the file as the builder writes it; these look at it the way the
// loader does, so that an image that passes both is not refused at boot for its metadata
// (offsets wrap modulo 2^64 in the loader as here, so an offset may reach in front of the
// appended area and still land inside the file).
#include <string.h>

#include <algorithm>

#include "bootimage.h"
#include "bytes.h"
#include "boot_image_rules.h"
#include "boot_outlook.h"
#include "loader_options.h"
#include "loader_stops.h"
#include "lz4_frame.h"
#include "pe_end.h"

namespace bootimage {

using namespace Boot_image;

namespace {

struct Range
{
  uint64_t begin, end;  // [begin, end)
  std::string what;
};

} // namespace

bool loader_view(const std::vector<uint8_t> &f, Loader_view &out, std::vector<std::string> &why)
{
  uint64_t info_at;
  if (!find_image_info(f, info_at))
    return false;  // no image info block: verify_image says so
  const uint8_t *info = &f[info_at];
  uint32_t const processed_mark = uint32_t(read_le(info + info_processed_mark_off, 4));
  uint64_t const link_base = read_le(info + info_link_base_off, 8);
  uint64_t const module_header_offset = read_le(info + info_module_header_offset_off, 8);

  // The loader's image ends where its last PE section does, which must agree with SizeOfImage;
  // the loader checks its headers in its first page (bytes the file lacks read as 0 here), and
  // of the end only the file's bytes are known here.
  uint64_t hi = f.size();
  uint8_t headers[pe_headers_size] = {};
  memcpy(headers, f.data(), std::min<uint64_t>(f.size(), pe_headers_size));
  Pe_end const pe = check_pe_end(headers);
  if (pe.fault != Pe_end::None) {
    char text[120];
    pe_end_message(pe, 0, text, sizeof text);
    why.push_back(std::string("\"") + text + "\"");
  }
  if (pe.fault == Pe_end::None || pe.fault == Pe_end::Size_mismatch)
    hi = std::min(hi, pe.end);
  // Addresses move by the run-time base minus link_base; as file offsets (base 0) that is
  // minus link_base.  The header offset counts from the base and does not move.  The block's
  // loader_end as the link left it is also the loader's own end, which does not move.
  out.loader_end = read_le(info + info_loader_end_off, 8) - link_base;
  Image_start const start{processed_mark, out.loader_end, read_le(info + info_appended_start_off, 8) - link_base,
                          module_header_offset, read_le(info + info_loader_end_off, 8), module_header_offset,
                          hi};
  char text[200];
  if (!check_image_start(start, uint64_t(f.data()), &out.area, text, sizeof text)) {
    why.push_back(std::string("\"") + text + "\"");
    return false;
  }
  out.v = Byte_view{uint64_t(f.data()), start.appended_start, hi};
  return true;
}

std::vector<std::string> loader_refusals(const std::vector<uint8_t> &f, bool decoding_only)
{
  std::vector<std::string> out;
  auto refuse = [&](const std::string &s) { out.push_back("the loader stops: " + s); };
  Loader_view lv;
  std::vector<std::string> why;
  bool const read = loader_view(f, lv, why);
  for (const std::string &w : why)
    refuse(w);
  if (!read)
    return out;
  Byte_view const &v = lv.v;
  Module_area const &area = lv.area;
  uint64_t const num = area.num_mods;

  std::vector<Range> taken = {{0, lv.loader_end, "the loader's own range"}};
  std::vector<std::string> undecodable;  // compressed modules the loader cannot decode
  // The loader's command line, read by the loader's own option reader.
  uint64_t const cmdline = area.header + v.le(area.header + __builtin_offsetof(Mod_header, cmdline_offset), 8);
  bool const nommu = read_loader_options(reinterpret_cast<const char *>(v.at(cmdline))).nommu;
  for (uint32_t i = 0; i < num; ++i) {
    uint64_t const rec = area.records + uint64_t(i) * sizeof(Mod_info);
    auto field = [&](size_t off, unsigned width) { return v.le(rec + off, width); };
    uint64_t const start_at = rec + field(__builtin_offsetof(Mod_info, start_offset), 8);
    uint32_t const size = uint32_t(field(__builtin_offsetof(Mod_info, size), 4));
    if (size == 0 && !decoding_only) {
      char why[300];
      snprintf(why, sizeof why, empty_module_format, (unsigned short)i,
               reinterpret_cast<const char *>(v.at(rec + field(__builtin_offsetof(Mod_info, name_offset), 8))));
      refuse(std::string("record ") + std::to_string(i) + ": \"" + why + "\"");
    }
    else
      taken.push_back({start_at, start_at + size, "record " + std::to_string(i) + "'s contents"});
    // A record that does not say plain is decoded when the modules move, with the loader's own
    // decoder; what it refuses stops the boot.
    uint32_t const ram_size = uint32_t(field(__builtin_offsetof(Mod_info, size_uncompressed), 4));
    if (size && module_storage(size, ram_size, v.at(start_at)) != Stored_plain) {
      char reason[200];
      std::vector<uint8_t> decoded;
      bool ok = compressed_module_readable(size, ram_size, v.at(start_at), reason, sizeof reason);
      if (ok && nommu) {
        snprintf(reason, sizeof reason, "%s", compressed_needs_copy_phase);
        ok = false;
      }
      if (ok) {
        decoded.resize(ram_size);
        ok = lz4_frame_decode(v.at(start_at), size, decoded.data(), ram_size, reason, sizeof reason);
      }
      if (!ok) {
        char why[400];
        snprintf(why, sizeof why, compressed_module_format, unsigned(i),
                 reinterpret_cast<const char *>(v.at(rec + field(__builtin_offsetof(Mod_info, name_offset), 8))), reason);
        undecodable.push_back("the loader stops: record " + std::to_string(i) + ": \"" + why + "\"");
      }
    }
  }
  // The loader decodes when the modules move, after what it checks when it reserves them.
  if (!out.empty() || decoding_only)
    return out.empty() ? undecodable : out;

  // What the loader reserves: its own range, the module info area (module_info_last) and every
  // module; none may overlap another.
  taken.push_back({area.metadata_lo, module_info_last(area) + 1, "the module info area"});
  std::stable_sort(taken.begin(), taken.end(), [](const Range &a, const Range &c) { return a.begin < c.begin; });
  for (size_t i = 1; i < taken.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (taken[j].end > taken[i].begin && taken[i].end > taken[j].begin)
        refuse(std::string("\"") + stop_region_overlap + "\": " + taken[i].what + " [" + hex(taken[i].begin) + ", " +
               hex(taken[i].end) + ") overlaps " + taken[j].what + " [" + hex(taken[j].begin) + ", " +
               hex(taken[j].end) + ")");

  if (boot_outlook(f).kernel < 0)
    refuse(std::string("\"") + stop_no_kernel + "\": no record of kind 1 (kernel) for node 0");
  out.insert(out.end(), undecodable.begin(), undecodable.end());
  return out;
}

} // namespace bootimage
