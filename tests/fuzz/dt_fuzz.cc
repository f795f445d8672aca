// Fuzz target: a device-tree blob through what the boot asks of it: Dt::init (header check),
// Dt::setup_memory (memory nodes, /reserved-memory, the blob itself as regions) and
// Dt::cpu_release_addr, plus the look-ups and the dump.
//
// The loader learns nothing of the blob's size but its header's totalsize, so an input whose
// totalsize claims more bytes than it holds is not run: behind it lies whatever follows the
// blob in memory, which the loader may read.  The blob is copied into memory of exactly its
// size, so a read behind totalsize is reported.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dt.h"
#include "fuzz_support.h"
#include "region.h"

namespace {

uint32_t be32(const uint8_t *p)
{
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  fuzz::start_loader_target(0, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 8 || be32(data + 4) > size)
    return 0;
  // libfdt wants the blob 8-byte aligned; aligned_alloc needs a multiple of the alignment, so
  // the tail behind the blob is poisoned again.
  size_t const alloc = (size + 7) & ~size_t(7);
  uint8_t *blob = static_cast<uint8_t *>(aligned_alloc(8, alloc));
  memcpy(blob, data, size);
  size_t const total = be32(data + 4);
  fuzz::poison(reinterpret_cast<uintptr_t>(blob) + total, reinterpret_cast<uintptr_t>(blob) + alloc);

  fuzz::fresh_region_lists();
  fuzz::on_loader_stack([&] {
    Dt dt;
    dt.init(blob);
    if (!dt.fdt)
      return;
    fuzz::run([&] {
      dt.setup_memory();
      fuzz::check_regions_sorted(ram_list, true);
      fuzz::check_regions_sorted(regions_list, true);
    });
    fuzz::run([&] {
      (void)dt.cpu_release_addr();
      (void)dt.node_by_compatible("brcm,bcm2712");
      (void)dt.node_by_phandle(1);
      Dt::Node chosen = dt.node_by_path("/chosen");
      if (chosen.is_valid())
        (void)chosen.get_prop_str("bootargs");
      dt.dump();
    });
  });
  fuzz::unpoison(reinterpret_cast<uintptr_t>(blob), reinterpret_cast<uintptr_t>(blob) + alloc);
  free(blob);
  fuzz::fresh_region_lists();
  return 0;
}
