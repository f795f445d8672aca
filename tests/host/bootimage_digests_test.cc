// The module digests the image builder hands to the check of a new image, so that "bootimage
// build" hashes every module once: they must be the digests of the image's own bytes, and the
// check must take one only for exactly the range it was computed for.
#include <gtest/gtest.h>

#include "bootimage.h"
#include "pe_stub.h"

using namespace bootimage;

namespace {

Image_spec two_modules()
{
  Image_spec s;
  s.modules.push_back({Boot_image::Kind_kernel, "kernel.elf", "kernel.elf", std::vector<uint8_t>(9000, 0x5c), {}});
  s.modules.push_back({Boot_image::Kind_other, "data.bin", "data.bin", std::vector<uint8_t>(4096, 0x11), {}});
  return s;
}

} // namespace

TEST(BootimageDigests, BuilderListsTheDigestOfEachModuleRangeOfTheImage)
{
  std::vector<Range_digest> digests;
  std::vector<uint8_t> img = build_image(pe_stub::make(), two_modules(), "stub", &digests);
  Image_view view;
  std::vector<std::string> faults;
  ASSERT_TRUE(read_image(img, view, faults));
  ASSERT_EQ(digests.size(), view.records.size());
  for (size_t i = 0; i < digests.size(); ++i) {
    EXPECT_EQ(digests[i].start, view.records[i].start) << i;
    EXPECT_EQ(digests[i].size, view.records[i].size) << i;
    EXPECT_EQ(digests[i].md5, md5_hex(&img[digests[i].start], digests[i].size)) << i;
  }
  EXPECT_EQ(verify_image(img, digests), std::vector<std::string>{});
  // Asking for the list leaves the image as it is.
  EXPECT_EQ(build_image(pe_stub::make(), two_modules()), img);
}

TEST(BootimageDigests, CheckTakesAKnownDigestOnlyForItsExactRange)
{
  std::vector<Range_digest> digests;
  std::vector<uint8_t> img = build_image(pe_stub::make(), two_modules(), "stub", &digests);
  const std::string wrong(32, '0');
  std::vector<Range_digest> exact = {{digests[0].start, digests[0].size, wrong}};
  std::vector<Range_digest> shorter = {{digests[0].start, digests[0].size - 1, wrong}};
  std::vector<std::string> faults = verify_image(img, exact);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("digest mismatch"), std::string::npos) << faults[0];
  EXPECT_EQ(verify_image(img, shorter), std::vector<std::string>{});
}
