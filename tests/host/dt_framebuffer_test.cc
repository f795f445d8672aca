// The device tree's simple-framebuffer node: the first enabled one, its reg translated, its
// width, height, stride and channel places; nodes that give no screen say so in one line.
#include <gtest/gtest.h>
#include <string>

#include "dt_framebuffer.h"
#include "dtb_fixture.h"

namespace {

struct Result
{
  bool ok;
  Framebuffer fb;
  std::string said;
};

Result read(const void *blob)
{
  Dt dt;
  dt.init(blob);
  Result r{};
  testing::internal::CaptureStdout();
  r.ok = framebuffer_from_dt(dt, r.fb);
  r.said = testing::internal::GetCapturedStdout();
  return r;
}

TEST(Dt_framebuffer, The_enabled_node_gives_the_buffer)
{
  Dtb_fixture f("dt_framebuffers");
  Result r = read(f.blob());
  ASSERT_TRUE(r.ok) << r.said;
  EXPECT_EQ("", r.said);
  EXPECT_EQ(0x11f000000u, r.fb.base);
  EXPECT_EQ(0x7e9000u, r.fb.size);
  EXPECT_EQ(1920u, r.fb.width);
  EXPECT_EQ(1080u, r.fb.height);
  EXPECT_EQ(7680u, r.fb.pitch);
  // x8b8g8r8: red in the pixel's lowest byte.
  EXPECT_EQ(0, r.fb.red.position);
  EXPECT_EQ(8, r.fb.green.position);
  EXPECT_EQ(16, r.fb.blue.position);
}

TEST(Dt_framebuffer, Trees_without_a_usable_node_say_so)
{
  struct Case
  {
    const char *name, *fixture;
  } const cases[] = {
    {"no frame buffer node", "dt_memory"},
    {"16-bit pixels", "dt_framebuffer_16bit"},
    {"a stride shorter than a line", "dt_framebuffer_short_stride"},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    Dtb_fixture f(c.fixture);
    Result r = read(f.blob());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(0, r.said.rfind("  No screen: ", 0)) << r.said;
    EXPECT_EQ(1, std::count(r.said.begin(), r.said.end(), '\n')) << r.said;
  }
}

} // namespace
