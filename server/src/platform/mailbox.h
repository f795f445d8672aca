#pragma once
// The VideoCore firmware mailbox, property channel 8: one message with one tag per call.  The
// VideoCore is a second processor that reads and writes the message through memory, so the
// message's cache line is cleaned before the request and invalidated after the answer, with
// full-system barriers around both.
#include <stddef.h>
#include <stdint.h>

class Register_block;

// Tags of the firmware property interface used by the loader.
enum : uint32_t
{
  mbox_tag_arm_memory = 0x00010005,      // values: base address, size in bytes
  mbox_tag_board_revision = 0x00010002,  // value: the revision code
};

// Mailbox registers, byte offsets from the peripheral base.
enum : unsigned long
{
  mbox0_read = 0xB880,
  mbox0_status = 0xB898,
  mbox1_write = 0xB8A0,
};
enum : uint32_t
{
  mbox_status_empty = 1u << 30,
  mbox_channel_property = 8,
  mbox_response_success = 0x80000000,
};
// The firmware answers within microseconds; this many reads take a good fraction of a second.
enum : unsigned long { mbox_wait_reads = 5000001 };

// Words of the 32-byte property message.
enum : unsigned
{
  mbox_msg_size = 0,      // total size: 32
  mbox_msg_code = 1,      // 0 in the request; mbox_response_success in a good answer
  mbox_msg_tag = 2,
  mbox_msg_buf_size = 3,  // value buffer size: 8
  mbox_msg_tag_code = 4,  // tag request 0; the tag's response code (not examined)
  mbox_msg_value0 = 5,
  mbox_msg_value1 = 6,
  mbox_msg_end = 7,       // end tag 0
  mbox_msg_words = 8,
};

// One request: the peripheral base, and at 0x80 the message, alone in its 128-byte aligned
// cache line so that cleaning and invalidating it touches nothing else.  Only the low 32 bits
// of the message address reach the mailbox.
struct alignas(128) Mbox_request
{
  uint64_t periph_base;
  uint8_t unused[0x78];
  uint32_t message[mbox_msg_words];

  Mbox_request(uint64_t periph_base, uint32_t tag);
};
static_assert(offsetof(Mbox_request, message) == 0x80, "mailbox request layout");
static_assert(alignof(Mbox_request) == 128, "mailbox request layout");

// Sends the request through the mailbox registers regs (base: the peripheral base) and waits
// for its answer, at most mbox_wait_reads register reads; answers to other messages are
// dropped.  True when the firmware answered with the success code.  No answer in time:
// "VideoCore mailbox does not answer" and false.  A message above 4 GiB cannot be sent: false.
bool mbox_call(Mbox_request &request, Register_block const &regs);

// Whether the mailbox can carry the address of the request's message (it takes 32 bits).
bool mbox_can_send(Mbox_request const &request);

// The same for a message of several tags: message[0] holds its size in bytes, the message is
// 16-byte aligned and every cache line it spans is cleaned before and invalidated after.
bool mbox_call_message(uint32_t *message, Register_block const &regs);
bool mbox_can_send(const uint32_t *message);
