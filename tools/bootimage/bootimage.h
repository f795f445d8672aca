#pragma once
// The image builder's library: manifest reading, PE handling, writing the boot image behind the
// loader stub, and reading it back for inspect, verify and extract.  Host only (C++17, heap,
// exceptions); the byte layout itself comes from boot_image_format.h, shared with the loader.
#include <stdint.h>
#include <time.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "boot_image_format.h"
#include "boot_image_rules.h"

namespace bootimage {

// Every failure the builder reports: the text is the whole message, already naming the file
// (and the line, for manifest errors).
struct Error : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

struct Attribute
{
  std::string key;
  std::string value;
};

// One module as it goes into the image.
struct Module_spec
{
  unsigned kind = Boot_image::Kind_other;
  std::string name;     // the record's name (the file's name)
  std::string cmdline;  // the name, possibly followed by blank-separated arguments
  std::vector<uint8_t> contents;
  std::vector<Attribute> attrs;  // the module's own attribute block; none when empty
  // Stored as an LZ4 frame when that makes it smaller by a useful margin (compress_lz4).
  bool compress = false;
};

// LZ4 at its highest compression level (the frame format, liblz4's frame API): the frame of
// contents, blocks independent, the content size in its header, no checksums (the record's
// digests cover both forms).  The same bytes give the same frame.
std::vector<uint8_t> compress_lz4(const std::vector<uint8_t> &contents);
// Whether a frame of frame_size bytes is worth storing in place of contents_size bytes: it saves
// at least one 4 KiB page of the image and at least 1/16 of the contents.
bool worth_compressing(uint64_t frame_size, uint64_t contents_size);

// Who and when, for the image-wide attributes.  The defaults are fixed values so that images
// built in memory (tests) never depend on the machine.
struct Identity
{
  std::string date = "1970-01-01 00:00:00 UTC +0000";
  std::string host = "localhost";
  std::string name = "Image Builder";
  std::string user = "builder";
  std::string image_name = "bootstrap.efi";  // the file name the emulator command line uses
  std::string info_url = "https://example.org/vexo-bootstrap";
  std::string platform = "rpi";  // the platform type (the manifest's "platform" line)
  std::string qemu;  // the emulator command line ("qemu" line; $IMAGE: image_name), "" the default
};

// The image-wide attribute set (platform, emulator command line, creation and modification
// date, host, name and user, info address, load address, RAM base, UEFI flag).
std::vector<Attribute> standard_attributes(const Identity &id);

// The time a build stands for: SOURCE_DATE_EPOCH when set, else the time of the commit
// checked out in folder's git tree ("git log -1 --format=%ct"), else fixed_build_time.  Throws
// Error on a malformed SOURCE_DATE_EPOCH.
constexpr time_t fixed_build_time = 0;
time_t build_time(const std::string &folder);
// SOURCE_DATE_EPOCH into t; false when it is not set.  Throws Error on a malformed value.
bool source_date_epoch(time_t &t);

// Identity of an image built from a manifest in folder: the dates are build_time(folder), in
// UTC; BOOTIMAGE_INFO_URL overrides the info address.  The host, user and full name are empty
// unless creator (the manifest's "creator" line) asks for them: then this machine's names, or
// BOOTIMAGE_HOST, BOOTIMAGE_USER and BOOTIMAGE_NAME where set.  Throws Error on a malformed
// SOURCE_DATE_EPOCH.
Identity identity_from_environment(const std::string &image_name, const std::string &folder, bool creator);

struct Image_spec
{
  std::string loader_cmdline = Boot_image::default_loader_cmdline;
  std::vector<Module_spec> modules;  // record order
  std::vector<Attribute> image_attrs = standard_attributes(Identity{});  // any order
  bool creator = false;  // the manifest asks for who built the image (host, user, full name)
  std::string platform, qemu;  // the manifest's "platform" and "qemu" lines ("": none)
};

// ---- Manifest.
struct Manifest_entry
{
  unsigned kind;
  std::string path;  // as written in the manifest
  std::string resolved_path;  // relative paths taken from the manifest's folder
  std::string name;
  std::string cmdline;
  std::vector<Attribute> attrs;
  bool compress = false;  // the image's "compress" line, or the module's own
  bool compress_given = false;  // the module has a "compress" line of its own
  unsigned line;
};

struct Manifest
{
  std::string file;  // as named by the caller, for messages
  std::string loader_cmdline = Boot_image::default_loader_cmdline;
  bool compress = false;  // "compress lz4" before the first module
  std::vector<Manifest_entry> entries;
  bool creator = false;  // a "creator" line
  std::string platform, qemu;  // the "platform" and "qemu" lines ("": none)
};

// Parses manifest text; file names the manifest in messages ("FILE:LINE: ...") and its folder
// is the base of relative paths.  Throws Error.
Manifest parse_manifest(const std::string &text, const std::string &file);
// Reads the manifest and every module file.  Throws Error ("FILE:LINE: ..." for a module that
// cannot be read or is empty).  Warnings (no kernel) are appended to warnings.  When given,
// check_sizes sees the plan (no contents yet) and the module files' sizes before any of them is
// read, and throws to refuse the plan.
using Size_check = std::function<void(const Image_spec &plan, const std::vector<uint64_t> &sizes)>;
Image_spec load_manifest(const std::string &file, std::vector<std::string> *warnings,
                         const Size_check &check_sizes = nullptr);

// Checks a "nodes" value the way the loader reads it; returns an empty text when the loader
// accepts every item, else what is wrong.
std::string check_nodes_value(const std::string &value);

// ---- Digests.
std::string md5_hex(const uint8_t *data, size_t size);

// ---- PE32+ stub.
// The PE32+ header fields the builder reads and writes are the format's (boot_image_format.h).
namespace pe = Boot_image::pe;

// The arm64 image header at the start of the stub, which previous stages read (U-Boot's booti
// moves the image to text_offset and, with image_size 0, assumes 16 MiB and moves no more).
namespace arm64_header {
constexpr uint32_t text_offset_off = 0x08;
constexpr uint32_t image_size_off = 0x10;  // bytes the image occupies once loaded, zeroed data included
constexpr uint32_t magic_off = 0x38;
constexpr char magic[4] = {'A', 'R', 'M', 0x64};
}

struct Pe_section
{
  std::string name;
  uint64_t header_offset;  // file offset of the section header
  uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
};

struct Pe_image
{
  uint64_t pe_offset;   // "PE\0\0"
  uint64_t opt_offset;  // optional header
  uint32_t section_alignment, file_alignment, size_of_image, size_of_headers, size_of_init_data;
  uint32_t entry_point, size_of_code, base_of_code;
  uint16_t subsystem;
  std::vector<Pe_section> sections;
};

// Parses the headers of a flat PE32+ AArch64 image (file offset == RVA).  what names the file
// in messages.  Throws Error when the file does not look like that.
Pe_image parse_pe(const std::vector<uint8_t> &file, const std::string &what);
// Lets the last section run to new_end (a file offset) and updates SizeOfImage and
// SizeOfInitializedData to match.  Throws Error when a size no longer fits the 32-bit fields.
void extend_last_section(std::vector<uint8_t> &file, const Pe_image &pe, uint64_t new_end);
// Throws the Error extend_last_section would throw for new_end, and changes nothing.
void check_growth(const Pe_image &pe, uint64_t new_end);
// The fields UEFI firmware reads before the loader runs (entry point, SizeOfHeaders, Subsystem,
// the sections' sizes, places and kinds), against what the loader
// stub's headers are built with (pe_header_values.h, ARCH-arm64/head.S): a flat image whose
// headers fill the first page, sections one behind the other on SectionAlignment, code first,
// every section but the last (which the builder grows) as large in the file as in memory, an
// EFI application entered on an instruction of its code.  One fault a field, each naming it.
// SizeOfCode, BaseOfCode and SizeOfInitializedData, which neither the firmware nor the loader
// reads, give warnings (when asked for) rather than faults.
std::vector<std::string> check_firmware_fields(const Pe_image &pe, std::vector<std::string> *warnings = nullptr);
// True when the file starts with an arm64 image header (its magic at 0x38).
bool has_arm64_header(const std::vector<uint8_t> &file);
// The optional header's CheckSum as the PE/COFF definition gives it: the file's 16-bit
// little-endian words (an odd last byte as a word of its own) summed with the carry folded back
// after each addition, the CheckSum field itself read as 0, plus the file's length.
uint32_t pe_checksum(const std::vector<uint8_t> &file, const Pe_image &pe);
// The offset of that field in the file.
uint64_t pe_checksum_offset(const Pe_image &pe);

// ---- Writing.
// Offset of the stub's image info block: the one copy of the magic inside the PE's last
// section.  Throws Error naming what when there is none or more than one.
uint64_t find_info_block(const std::vector<uint8_t> &stub, const Pe_image &pe, const std::string &what);

// The MD5 digest of the bytes [start, start + size) of one image buffer.
struct Range_digest
{
  uint64_t start, size;
  std::string md5;
};

// Builds the image: the stub followed by the appended area, the info block filled in and the
// PE headers grown over the appended area.  stub_name names the stub in messages.  Throws Error.
// With content_digests, also lists the digest of each module's range in the returned image
// (known without hashing it twice: the range is compared byte for byte with the file whose
// digest the record carries), for a verify_image of that same, unchanged buffer.
std::vector<uint8_t> build_image(const std::vector<uint8_t> &stub, const Image_spec &plan,
                                 const std::string &stub_name = "stub",
                                 std::vector<Range_digest> *content_digests = nullptr);

// Throws the Error build_image would throw because the image of plan, its modules of the given
// sizes, does not fit the PE headers' 32-bit sizes: known from the sizes alone, before any
// module file is read.
void check_image_size(const std::vector<uint8_t> &stub, const Image_spec &plan, const std::vector<uint64_t> &sizes,
                      const std::string &stub_name = "stub");

// Encodes an attribute block ("ATTR", entries with the narrowest length widths, a 0 byte).
std::vector<uint8_t> encode_attributes(const std::vector<Attribute> &attrs);

// ---- Reading.
struct Record_view
{
  unsigned index;
  uint64_t offset;  // file offset of the record
  uint64_t flags;
  uint64_t start;   // file offset of the contents (record + start_offset, modulo 2^64)
  uint32_t size, size_uncompressed;  // stored in the image, taken in RAM
  Boot_image::Storage storage;       // by the format's rule (Stored_unknown when not in the file)
  std::string name, cmdline, md5_compressed, md5;
  uint64_t attrs_offset;  // from the record; 0: none
  bool has_attrs;         // the block starts with "ATTR"
  uint64_t attrs_end;     // file offset one past the block's terminating byte; 0 when unread
  std::vector<Attribute> attrs;
  bool contents_in_file;  // [start, start + size) lies inside the file
};

struct Image_view
{
  bool has_info;  // a filled-in image info block was found
  uint64_t info_offset;
  uint32_t processed_mark;
  uint64_t word40, link_base, loader_end, appended_start, extra_address, module_header_offset, word88;
  std::vector<Attribute> image_attrs;
  uint64_t image_attrs_end;  // one past the block's terminating byte
  uint64_t header_offset;    // == module_header_offset: the image is read at base 0
  uint32_t num_mods;
  uint64_t cmdline_offset, records_offset;
  std::string loader_cmdline;
  std::vector<Record_view> records;
};

// Reads an image without trusting it: every offset and size is checked before use.  Faults
// found on the way are appended to faults (each one sentence, without the file name).  Returns
// false when the image cannot be read far enough to list its records; what was read stays in
// view.
bool read_image(const std::vector<uint8_t> &file, Image_view &view, std::vector<std::string> &faults);

// Everything read_image checks, plus the layout the builder guarantees: alignment, sizes,
// digests, padding, PE headers, limits.  Returns the faults; empty when the image is sound.
// known: digests of ranges of this very buffer (from build_image); a record whose contents
// are exactly such a range takes that digest, every other one is hashed.
// Deviations that neither the firmware nor the loader acts on go to warnings, when given.
std::vector<std::string> verify_image(const std::vector<uint8_t> &file,
                                      const std::vector<Range_digest> &known = {},
                                      std::vector<std::string> *warnings = nullptr);

// The image info block of a file: the first copy of its magic, whole inside the file (the
// loader knows its block by its place, in front of every module; a module may itself carry
// the magic).  False when there is none.
bool find_image_info(const std::vector<uint8_t> &file, uint64_t &at);

// The image as the loader at base 0 sees it, by the loader's own check of its image start
// (check_image_start): the appended area's bytes, the module area and the loader's own end.
struct Loader_view
{
  Byte_view v;
  Module_area area;
  uint64_t loader_end;
};
// False when the loader stops before it reads a record, or there is no image info block.  The
// loader's messages go to why, each in quotes: a PE end fault (the loader may still go on) and
// the image start's refusal.
bool loader_view(const std::vector<uint8_t> &file, Loader_view &view, std::vector<std::string> &why);

// What the loader itself refuses in the image's metadata, looked at as the loader does:
// everything inside the appended area, no module of size 0, no overlap between the loader's
// own range, the module info area and the modules, a kernel for node 0.  Each text starts with
// "the loader stops: ".  Empty when the loader accepts the metadata.  A record that does not say
// plain is decoded with the loader's own decoder, and refused in its words when it does not
// decode, or where the loader's command line has "-nommu".  decoding_only: those refusals alone.
std::vector<std::string> loader_refusals(const std::vector<uint8_t> &file, bool decoding_only = false);

// A module's contents as the kernel sees them: its stored bytes, or those decoded from its LZ4
// frame by the loader's own decoder.  False with the loader's reason in why when they cannot be
// had (contents outside the file, a stream the loader refuses).
bool module_contents(const std::vector<uint8_t> &file, const Record_view &r, std::vector<uint8_t> &out,
                     std::string &why);

// All that "bootimage verify" reports, in its order: verify_image's faults, the loader's
// refusals and, with check_binaries, the faults of the kernel, root pager and root task.
std::vector<std::string> verify_all(const std::vector<uint8_t> &file, bool check_binaries,
                                    std::vector<std::string> *warnings = nullptr);

const char *kind_name(uint64_t kind);

// ---- Files.
// The folder part of path with its trailing slash ("" for a bare name), and the name behind it.
std::string folder_of(const std::string &path);
std::string base_name(const std::string &path);
// The whole file; throws Error "PATH: reason", also when it holds more than max_size bytes
// (checked before reading).
std::vector<uint8_t> read_file(const std::string &path, uint64_t max_size = UINT64_MAX);
// The size of the regular file at path, with read_file's checks; nothing is read.
uint64_t file_size(const std::string &path, uint64_t max_size = UINT64_MAX);
// Reserves size bytes in v, asking the kernel for large pages for the buffer (fewer faults).
void reserve_in_large_pages(std::vector<uint8_t> &v, size_t size);
// Writes through an unnamed file linked into place once it is whole (a rename from a short
// temporary name where path exists), so that a failure, or a writer killed on the way, leaves
// no partial file, concurrent writers leave one whole file, and any name that fits the folder
// can be written.  Refuses to replace anything at path that is not a regular file (a link, a
// device, a folder).
void write_file(const std::string &path, const std::vector<uint8_t> &data);

} // namespace bootimage
