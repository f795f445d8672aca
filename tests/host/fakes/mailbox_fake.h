#pragma once
// The mailbox's barrier and cache seams on the host, and a VideoCore that answers property
// messages the way the firmware does: it reads the message from memory at the address written
// to the mailbox, writes its answer into the same memory and then posts the address back.
// Everything the loader does (barriers, cache operations, mailbox accesses) goes into one
// trace, so tests can check the order.
#include <stdint.h>
#include <deque>
#include <string>
#include <vector>
#include "cache_line.h"
#include "mailbox.h"
#include "register_block.h"

// "dsb", "clean <hex>", "inval <hex>", "write <hex>", "status", "read <hex>".
extern std::vector<std::string> mbox_trace;

std::string hex(uint64_t v);

class Fake_videocore : public Register_block
{
public:
  // The answers to the two tags the loader asks for.
  uint32_t arm_base = 0;
  uint32_t arm_size = 0x3B400000;
  uint32_t revision = 0;
  // Written into word 1 of the answers to each tag.
  uint32_t memory_response = mbox_response_success;
  uint32_t revision_response = mbox_response_success;
  // Posted (and so read by the loader) before the answer to each message.
  std::vector<uint32_t> foreign_answers;
  // Status reads that still report "empty" once an answer is posted.
  unsigned slow_reads = 1;
  // Messages as the VideoCore found them in memory.
  mutable std::vector<std::vector<uint32_t>> received;

  uint8_t read8(unsigned long reg) const override { return uint8_t(unexpected("read8", reg)); }
  uint16_t read16(unsigned long reg) const override { return uint16_t(unexpected("read16", reg)); }
  uint32_t read32(unsigned long reg) const override;
  void write8(unsigned long reg, uint8_t) const override { unexpected("write8", reg); }
  void write16(unsigned long reg, uint16_t) const override { unexpected("write16", reg); }
  void write32(unsigned long reg, uint32_t value) const override;
  unsigned long addr(unsigned long reg) const override { return reg; }
  void delay() const override {}

private:
  mutable std::deque<uint32_t> _posted;
  mutable unsigned _slow = 0;
  uint32_t unexpected(const char *what, unsigned long reg) const;
};

// Runs f on a stack below 4 GiB (the mailbox only takes 32-bit message addresses, and the
// loader keeps its requests on the stack).  f must return normally.
void run_on_low_stack(void (*f)(void *), void *arg);

template <typename F>
void run_on_low_stack(F f)
{
  run_on_low_stack([](void *p) { (*static_cast<F *>(p))(); }, &f);
}
