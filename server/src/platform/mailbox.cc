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

} // namespace

bool mbox_can_send(Mbox_request const &request)
{
  return reinterpret_cast<uintptr_t>(request.message) <= 0xFFFFFFFFu;
}

bool mbox_call(Mbox_request &request, Register_block const &regs)
{
  if (!mbox_can_send(request))
    return false;
  uintptr_t address = reinterpret_cast<uintptr_t>(request.message);

  dsb_sy();
  cache_clean_line(request.message);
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
  cache_invalidate_line(request.message);
  dsb_sy();

  return request.message[mbox_msg_code] == mbox_response_success;
}
