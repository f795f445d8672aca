// The VideoCore mailbox protocol against a fake VideoCore: message layout, the order of
// barriers, cache maintenance and register accesses, answers for other messages, failures.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mailbox.h"
#include "mailbox_fake.h"
#include "scripted_regs.h"

namespace {

using Trace = std::vector<std::string>;

struct Call_result
{
  bool ok;
  uintptr_t message;
  std::vector<uint32_t> answer;
};

Call_result call(Fake_videocore const &vc, uint32_t tag)
{
  Call_result r{};
  run_on_low_stack([&] {
    Mbox_request request(0xFE000000, tag);
    r.message = uintptr_t(request.message);
    r.ok = mbox_call(request, vc);
    r.answer.assign(request.message, request.message + mbox_msg_words);
  });
  return r;
}

TEST(Mailbox, RequestGoesOutCleanAndAnswerIsReadAfterInvalidate)
{
  Fake_videocore vc;
  vc.arm_size = 0x3B400000;
  mbox_trace.clear();
  Call_result r = call(vc, mbox_tag_arm_memory);

  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message % 128, 0u);
  // What the VideoCore found in memory: size, request code, tag, buffer size, zeros.
  ASSERT_EQ(vc.received.size(), 1u);
  EXPECT_EQ(vc.received[0], (std::vector<uint32_t>{32, 0, 0x00010005, 8, 0, 0, 0, 0}));
  EXPECT_EQ(r.answer[mbox_msg_value0], 0u);
  EXPECT_EQ(r.answer[mbox_msg_value1], 0x3B400000u);

  std::string msg = hex(r.message), sent = hex(r.message | 8);
  EXPECT_EQ(mbox_trace, (Trace{"dsb", "clean " + msg, "dsb", "write " + sent,
                               "dsb", "status", "status", "read " + sent,
                               "dsb", "inval " + msg, "dsb"}));
}

TEST(Mailbox, AnswersForOtherMessagesAreDropped)
{
  Fake_videocore vc;
  vc.revision = 0xa02082;
  vc.foreign_answers = {0x12345608, 0x00000009};
  vc.slow_reads = 0;
  mbox_trace.clear();
  Call_result r = call(vc, mbox_tag_board_revision);

  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.answer[mbox_msg_value0], 0xa02082u);
  std::string msg = hex(r.message), sent = hex(r.message | 8);
  // A barrier before every status read, one read per posted value, until our own comes back.
  EXPECT_EQ(mbox_trace, (Trace{"dsb", "clean " + msg, "dsb", "write " + sent,
                               "dsb", "status", "read 12345608",
                               "dsb", "status", "read 9",
                               "dsb", "status", "read " + sent,
                               "dsb", "inval " + msg, "dsb"}));
}

TEST(Mailbox, OnlyTheSuccessCodeCountsAsAnswer)
{
  for (uint32_t response : {0x80000001u, 0x00000000u, 0xC0000000u}) {
    Fake_videocore vc;
    vc.memory_response = response;
    EXPECT_FALSE(call(vc, mbox_tag_arm_memory).ok) << std::hex << response;
  }
}

TEST(Mailbox, MessageAbove4GiBIsNotSent)
{
  // The mailbox would see only the low 32 bits: a different, unrelated address.
  Mbox_request high(0xFE000000, mbox_tag_arm_memory);
  if (uintptr_t(high.message) <= 0xFFFFFFFFu)
    GTEST_SKIP() << "host stack lies below 4 GiB";
  Scripted_regs nothing({});
  mbox_trace.clear();
  EXPECT_FALSE(mbox_call(high, nothing));
  EXPECT_TRUE(nothing.finished());
  EXPECT_TRUE(mbox_trace.empty());
}

} // namespace
