// The VideoCore mailbox protocol.
#include "mailbox.h"

#include <stdio.h>
#include <string.h>

#include "cache_line.h"
#include "register_block.h"

Mbox_request::Mbox_request(uint64_t base, uint32_t tag) : periph_base(base)
{
  memset(unused, 0, sizeof(unused));
  memset(message, 0, sizeof(message));
  message[mbox_msg_size] = sizeof(message);
  message[mbox_msg_tag] = tag;
  message[mbox_msg_buf_size] = 8;
}

namespace {

bool mbox_silent()
{
  puts("VideoCore mailbox does not answer");
  return false;
}

// The smallest data cache line of the boards' cores (Cortex-A53, A72, A76).
constexpr uintptr_t line_bytes = 64;

template <typename F>
void each_line(const uint32_t *message, F f)
{
  uintptr_t const first = reinterpret_cast<uintptr_t>(message) & ~(line_bytes - 1);
  uintptr_t const end = reinterpret_cast<uintptr_t>(message) + message[mbox_msg_size];
  for (uintptr_t line = first; line < end; line += line_bytes)
    f(reinterpret_cast<const void *>(line));
}

} // namespace

bool mbox_can_send(Mbox_request const &request) { return mbox_can_send(request.message); }

bool mbox_can_send(const uint32_t *message)
{
  return reinterpret_cast<uintptr_t>(message) <= 0xFFFFFFFFu;
}

bool mbox_call(Mbox_request &request, Register_block const &regs)
{
  return mbox_call_message(request.message, regs);
}

bool mbox_call_message(uint32_t *message, Register_block const &regs)
{
  if (!mbox_can_send(message))
    return false;
  uintptr_t address = reinterpret_cast<uintptr_t>(message);

  dsb_sy();
  each_line(message, cache_clean_line);
  dsb_sy();

  uint32_t sent = uint32_t(address) | mbox_channel_property;
  regs.write32(mbox1_write, sent);

  // A firmware that never answers (or a machine without a VideoCore) must not hang the boot:
  // the wait ends after mbox_wait_reads register reads, status and answers together.
  unsigned long reads = 0;
  for (;;) {
    dsb_sy();
    while (regs.read32(mbox0_status) & mbox_status_empty)
      if (++reads >= mbox_wait_reads)
        return mbox_silent();
    if (regs.read32(mbox0_read) == sent)
      break;
    reads += 2;   // the status read that found an answer, and the answer read
    if (reads >= mbox_wait_reads)
      return mbox_silent();
  }

  dsb_sy();
  each_line(message, cache_invalidate_line);
  dsb_sy();

  return message[mbox_msg_code] == mbox_response_success;
}
