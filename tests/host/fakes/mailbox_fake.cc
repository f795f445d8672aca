// Host side of the mailbox seams and the fake VideoCore.
#include "mailbox_fake.h"

#include <stdio.h>
#include <string.h>
#include <ucontext.h>
#include <gtest/gtest.h>

#include "mapped_ram.h"

// Seams and fake device append to one trace, so a test sees barriers, cache operations and
// register accesses in the order they happened. A write to the mailbox is answered at once in the
// caller's memory and its address queued; later status and read accesses drain that queue.
std::vector<std::string> mbox_trace;

std::string hex(uint64_t v)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%llx", (unsigned long long)v);
  return buf;
}

void dsb_sy() { mbox_trace.push_back("dsb"); }
void cache_clean_line(const void *addr) { mbox_trace.push_back("clean " + hex(uintptr_t(addr))); }
void cache_invalidate_line(const void *addr)
{
  mbox_trace.push_back("inval " + hex(uintptr_t(addr)));
}

uint32_t Fake_videocore::unexpected(const char *what, unsigned long reg) const
{
  ADD_FAILURE() << "unexpected mailbox access " << what << " 0x" << std::hex << reg;
  return 0;
}

void Fake_videocore::write32(unsigned long reg, uint32_t value) const
{
  mbox_trace.push_back("write " + hex(value));
  if (reg != mbox1_write) {
    unexpected("write32", reg);
    return;
  }
  EXPECT_EQ(value & 0xF, 8u) << "not the property channel";
  uint32_t *msg = reinterpret_cast<uint32_t *>(uintptr_t(value & ~0xFu));
  // Copied before the answer overwrites the same words, so tests see the request as sent.
  received.emplace_back(msg, msg + mbox_msg_words);
  msg[mbox_msg_tag_code] = 0x80000008;
  if (msg[mbox_msg_tag] == mbox_tag_arm_memory) {
    msg[mbox_msg_code] = memory_response;
    msg[mbox_msg_value0] = arm_base;
    msg[mbox_msg_value1] = arm_size;
  } else if (msg[mbox_msg_tag] == mbox_tag_board_revision) {
    // With a tag other than these two, the overall code and value words stay as the caller left
    // them.
    msg[mbox_msg_code] = revision_response;
    msg[mbox_msg_value0] = revision;
  }
  for (uint32_t other : foreign_answers)
    _posted.push_back(other);
  _posted.push_back(value);
  _slow = slow_reads;
}

uint32_t Fake_videocore::read32(unsigned long reg) const
{
  if (reg == mbox0_status) {
    mbox_trace.push_back("status");
    // With slow_reads at 1, the first status read after a write says empty although the answer is
    // queued, and the second says ready.
    if (_slow) {
      --_slow;
      return mbox_status_empty;
    }
    return _posted.empty() ? mbox_status_empty : 0;
  }
  if (reg == mbox0_read) {
    if (_posted.empty()) {
      ADD_FAILURE() << "mailbox read while empty";
      return 0;
    }
    uint32_t v = _posted.front();
    _posted.pop_front();
    mbox_trace.push_back("read " + hex(v));
    return v;
  }
  return unexpected("read32", reg);
}

namespace {
ucontext_t caller_context, low_context;
void (*low_fn)(void *);
void *low_arg;
void low_entry() { low_fn(low_arg); }
} // namespace

void run_on_low_stack(void (*f)(void *), void *arg)
{
  constexpr uint64_t stack_base = 0x6E000000, stack_size = 0x100000;
  Mapped_ram stack(stack_base, stack_size);
  if (!stack.size())
    return;
  // makecontext portably passes only int arguments, so the function and its pointer travel through
  // globals; calls therefore cannot nest.
  low_fn = f;
  low_arg = arg;
  getcontext(&low_context);
  low_context.uc_stack.ss_sp = stack.ptr();
  low_context.uc_stack.ss_size = stack_size;
  // When low_entry returns, execution resumes after swapcontext, and only then is the stack
  // unmapped.
  low_context.uc_link = &caller_context;
  makecontext(&low_context, low_entry, 0);
  swapcontext(&caller_context, &low_context);
}
