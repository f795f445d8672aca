// Fuzz target: the certificate table of a signed image, read as the firmware reads it by the one
// reader that sign, verify and inspect share.  The input is the table: it is appended to a small
// built image whose security directory names it.  Whatever the bytes, the readers must neither
// crash nor throw, a table the firmware takes as corrupted must be a fault of verify, and every
// entry read must lie inside the table, each on an 8-byte boundary.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bootimage.h"
#include "cert_table.h"
#include "fuzz_support.h"
#include "pe_stub.h"
#include "signature.h"

namespace {

// PE32+ layout literals: the optional header's data directories from 112, the certificate
// table's the fifth (index 4), 8 bytes each.
constexpr uint64_t security_dir_at = pe_stub::opt_offset + 112 + 4 * 8;

std::vector<uint8_t> base_image()
{
  bootimage::Image_spec s;
  s.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf", std::vector<uint8_t>(64, 0x5a), {}});
  return bootimage::build_image(pe_stub::make(), s);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const std::vector<uint8_t> base = base_image();
  std::vector<uint8_t> file = base;
  file.insert(file.end(), data, data + size);
  Boot_image::write_le(&file[security_dir_at], 4, base.size());
  Boot_image::write_le(&file[security_dir_at + 4], 4, size);

  bootimage::Cert_table const t = bootimage::read_cert_table(file);
  std::vector<std::string> warnings, faults;
  std::vector<std::string> const verdict = bootimage::check_signature(file, "", &warnings);
  bootimage::read_signature(file, faults);
  fuzz::check(t.fault.empty(), "a table at the end of the sections, to the end of the file, is out of place");
  if (size == 0)
    return 0;
  fuzz::check(t.size == size, "the table is not the directory's");
  if (!t.refusal.empty())
    fuzz::check(!verdict.empty(), "verify passes a table the firmware refuses");
  for (const bootimage::Cert_entry &e : t.entries) {
    fuzz::check(e.offset >= t.offset && e.offset + e.length <= t.offset + t.size, "an entry outside the table");
    fuzz::check((e.offset - t.offset) % 8 == 0, "an entry off its 8-byte boundary");
    if (e.signature)
      fuzz::check(e.blob > e.offset && e.blob + e.blob_size == e.offset + e.length, "a signature outside its entry");
  }
  return 0;
}
