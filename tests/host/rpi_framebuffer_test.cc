// The VideoCore frame buffer request against a fake firmware that walks the tags of each
// message as the firmware does: the display's size asked first, then every setting and the
// allocation in one message; the answer read back (bus address to ARM address, the pitch the
// firmware chose, the pixel order), and every answer that makes a screen impossible refused.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "mailbox.h"
#include "mailbox_fake.h"
#include "rpi_framebuffer.h"

namespace {

// Stands in for the mailbox registers: a write of a message's address walks the tags in place,
// records them and overwrites their values with answers, and the next read hands the same message
// back. request() runs request_rpi_framebuffer against it and collects the verdict, the
// Framebuffer and the printed text. A test sets the public fields before that call, since they
// shape the answers, and checks the recorded tags and sizes after it. The recording members are
// mutable because the register accessors are const.
class Tag_videocore : public Register_block
{
public:
  bool has_display = true;
  uint32_t display_w = 1920, display_h = 1080;
  uint32_t depth = 32, pixel_order = 1, pitch_extra = 0;
  uint32_t bus_base = 0xC3C00000, buffer_size = 0;   // 0: width * height * 4
  // Per message, the tag ids in order, and the sizes asked for.
  mutable std::vector<std::vector<uint32_t>> tags;
  mutable uint32_t asked_w = 0, asked_h = 0;

  uint8_t read8(unsigned long) const override { return 0; }
  uint16_t read16(unsigned long) const override { return 0; }
  uint32_t read32(unsigned long reg) const override
  {
    // The status says "not empty" only between a write and the read that takes the answer, so each
    // message is answered once.
    if (reg == mbox0_status)
      return _posted ? 0u : uint32_t(mbox_status_empty);
    uint32_t v = _posted;
    _posted = 0;
    return v;
  }
  void write8(unsigned long, uint8_t) const override {}
  void write16(unsigned long, uint16_t) const override {}
  void write32(unsigned long reg, uint32_t value) const override
  {
    EXPECT_EQ(mbox1_write, reg);
    // The low four bits are the channel, the rest the message's address. Only 32 bits fit, so the
    // message must lie below 4 GiB; hence run_on_low_stack in request().
    uint32_t *m = reinterpret_cast<uint32_t *>(uintptr_t(value & ~0xFu));
    tags.emplace_back();
    uint32_t w = 0, h = 0;
    // Word 0 is the message size in bytes and tags start at word 2, each with three header words
    // (id, value size in bytes, response code) before its values. A tag with 8 value bytes at word
    // 2 puts the next at 2 + 3 + 2 = 7. A zero id ends the walk.
    for (unsigned at = 2; at * 4 < m[0] && m[at]; at += 3 + m[at + 1] / 4) {
      uint32_t id = m[at], *v = m + at + 3;
      tags.back().push_back(id);
      bool known = true;
      switch (id) {
      case mbox_tag_get_physical_size:
        known = has_display;
        v[0] = has_display ? display_w : 0;
        v[1] = has_display ? display_h : 0;
        break;
      case mbox_tag_set_physical_size: asked_w = v[0]; asked_h = v[1]; break;
      case mbox_tag_set_virtual_size: w = v[0]; h = v[1]; break;
      case mbox_tag_set_depth: v[0] = depth; break;
      case mbox_tag_set_pixel_order: v[0] = pixel_order; break;
      case mbox_tag_set_virtual_offset: break;
      case mbox_tag_allocate_buffer:
        v[0] = bus_base;
        // w and h come from the virtual size tag earlier in this message; an allocation placed
        // before it would get size 0. With 1920x1080 and pitch_extra 64 the size is 7744 * 1080 =
        // 8363520.
        v[1] = buffer_size ? buffer_size : w * h * 4 + pitch_extra * h;
        break;
      case mbox_tag_get_pitch: v[0] = w * 4 + pitch_extra; break;
      default: known = false; break;
      }
      // Bit 31 marks a tag as answered. A missing display leaves it clear while the message as a
      // whole still reports success.
      if (known)
        m[at + 2] = 0x80000000 | m[at + 1];
    }
    m[1] = mbox_response_success;
    _posted = value;
  }
  unsigned long addr(unsigned long reg) const override { return reg; }
  void delay() const override {}

private:
  mutable uint32_t _posted = 0;
};

struct Result
{
  bool ok;
  Framebuffer fb;
  std::string said;
};

Result request(Tag_videocore const &vc)
{
  Result r{};
  testing::internal::CaptureStdout();
  run_on_low_stack([&] { r.ok = request_rpi_framebuffer(vc, r.fb); });
  r.said = testing::internal::GetCapturedStdout();
  return r;
}

TEST(Rpi_framebuffer, Display_size_then_one_message_with_every_setting)
{
  Tag_videocore vc;
  vc.pitch_extra = 64;
  Result r = request(vc);
  ASSERT_TRUE(r.ok) << r.said;
  EXPECT_EQ("", r.said);
  ASSERT_EQ(2u, vc.tags.size());
  EXPECT_EQ((std::vector<uint32_t>{0x00040003}), vc.tags[0]);
  // Written as numbers, so a wrong constant in mailbox.h fails here; the fake's switch uses the
  // same constants and would agree with it.
  EXPECT_EQ((std::vector<uint32_t>{0x00048003, 0x00048004, 0x00048005, 0x00048006, 0x00048009,
                                   0x00040001, 0x00040008}),
            vc.tags[1]);
  EXPECT_EQ(1920u, vc.asked_w);
  EXPECT_EQ(1080u, vc.asked_h);
  EXPECT_EQ(0x03C00000u, r.fb.base);   // the bus alias in bits 30-31 dropped
  EXPECT_EQ(1920u, r.fb.width);
  EXPECT_EQ(1080u, r.fb.height);
  EXPECT_EQ(1920u * 4 + 64, r.fb.pitch);   // the firmware's pitch, not the width's
  EXPECT_EQ((1920u * 4 + 64) * 1080, r.fb.size);
}

TEST(Rpi_framebuffer, The_display_size_is_kept_only_when_sane)
{
  // Both limits, 640x480 and 4096x2160, are accepted themselves. One pixel beyond either in one
  // dimension drops the whole size to 640x480 rather than clamping it: 4097x1080 does not become
  // 4096x1080.
  struct Case
  {
    bool display;
    uint32_t w, h, want_w, want_h;
  } const cases[] = {
    {true, 640, 480, 640, 480},     {true, 4096, 2160, 4096, 2160}, {true, 1280, 720, 1280, 720},
    {false, 1920, 1080, 640, 480},  {true, 0, 0, 640, 480},         {true, 639, 480, 640, 480},
    {true, 640, 479, 640, 480},     {true, 4097, 1080, 640, 480},   {true, 1920, 2161, 640, 480},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Tag_videocore vc;
    vc.has_display = c.display;
    vc.display_w = c.w;
    vc.display_h = c.h;
    Result r = request(vc);
    ASSERT_TRUE(r.ok) << r.said;
    EXPECT_EQ(c.want_w, vc.asked_w);
    EXPECT_EQ(c.want_h, vc.asked_h);
  }
}

TEST(Rpi_framebuffer, Pixel_order_gives_the_channels_places)
{
  // The fake answers with its own order whatever was asked, so the channel positions must follow
  // the answer.
  for (uint32_t order : {0u, 1u}) {
    Tag_videocore vc;
    vc.pixel_order = order;
    Result r = request(vc);
    ASSERT_TRUE(r.ok);
    // RGB: red in the lowest byte of the pixel; BGR: blue there.
    EXPECT_EQ(order ? 0 : 16, r.fb.red.position) << order;
    EXPECT_EQ(8, r.fb.green.position);
    EXPECT_EQ(order ? 16 : 0, r.fb.blue.position) << order;
  }
}

TEST(Rpi_framebuffer, Answers_that_give_no_screen_say_so_in_one_line)
{
  struct Case
  {
    const char *name;
    // Spoils one answer of a firmware that otherwise succeeds. The 4096-byte buffer cannot hold
    // even one line of 1920 * 4 = 7680 bytes.
    void (*spoil)(Tag_videocore &);
  } const cases[] = {
    {"no buffer allocated", [](Tag_videocore &vc) { vc.bus_base = 0; }},
    {"16-bit pixels", [](Tag_videocore &vc) { vc.depth = 16; }},
    {"a buffer too small for its lines", [](Tag_videocore &vc) { vc.buffer_size = 4096; }},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    Tag_videocore vc;
    c.spoil(vc);
    Result r = request(vc);
    EXPECT_FALSE(r.ok);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0, r.said.rfind("  No screen: ", 0)) << r.said;
    EXPECT_EQ(1, std::count(r.said.begin(), r.said.end(), '\n')) << r.said;
  }
}

} // namespace
