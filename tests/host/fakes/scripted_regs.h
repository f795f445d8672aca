#pragma once
// Register blocks for driver tests.
//
// Scripted_regs plays a device from a transcript: the test lists every access the driver must
// make, in order, with the value each read returns.  Any other access (wrong register, width,
// value or order, or one past the end) fails the test and throws, which also ends driver
// loops that would otherwise wait forever.  finished() checks that nothing was left out.
//
// Stuck_regs is a device whose registers never change: reads return a fixed value per
// register and are counted, writes are recorded.  It shows the bounds of the busy waits
// without a transcript of millions of reads.
#include <stdint.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "register_block.h"

struct Reg_access
{
  bool write;
  unsigned width;  // bits
  unsigned long reg;
  uint32_t value;  // returned by a read, expected of a write

  bool operator==(Reg_access const &o) const
  {
    return write == o.write && width == o.width && reg == o.reg && value == o.value;
  }
};

inline Reg_access R8(unsigned long reg, uint32_t v) { return {false, 8, reg, v}; }
inline Reg_access W8(unsigned long reg, uint32_t v) { return {true, 8, reg, v}; }
inline Reg_access R32(unsigned long reg, uint32_t v) { return {false, 32, reg, v}; }
inline Reg_access W32(unsigned long reg, uint32_t v) { return {true, 32, reg, v}; }

inline std::string describe(Reg_access const &a)
{
  std::ostringstream o;
  o << (a.write ? "W" : "R") << a.width << "(0x" << std::hex << a.reg << ", 0x" << a.value << ")";
  return o.str();
}

class Scripted_regs : public Register_block
{
public:
  explicit Scripted_regs(std::vector<Reg_access> script) : _script(std::move(script)) {}

  uint8_t read8(unsigned long reg) const override { return uint8_t(read(8, reg)); }
  uint16_t read16(unsigned long reg) const override { return uint16_t(read(16, reg)); }
  uint32_t read32(unsigned long reg) const override { return read(32, reg); }
  void write8(unsigned long reg, uint8_t v) const override { step({true, 8, reg, v}); }
  void write16(unsigned long reg, uint16_t v) const override { step({true, 16, reg, v}); }
  void write32(unsigned long reg, uint32_t v) const override { step({true, 32, reg, v}); }
  unsigned long addr(unsigned long reg) const override { return reg; }
  void delay() const override {}

  testing::AssertionResult finished() const
  {
    if (_next == _script.size()) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "driver stopped before " << describe(_script[_next])
                                       << " (access " << _next << " of " << _script.size() << ")";
  }

private:
  std::vector<Reg_access> _script;
  mutable size_t _next = 0;

  uint32_t read(unsigned width, unsigned long reg) const
  {
    Reg_access const *e = _next < _script.size() ? &_script[_next] : nullptr;
    if (e && !e->write && e->width == width && e->reg == reg) {
      ++_next;
      return e->value;
    }
    fail({false, width, reg, 0});
  }

  void step(Reg_access a) const
  {
    if (_next < _script.size() && _script[_next] == a) {
      ++_next;
      return;
    }
    fail(a);
  }

  // Reports the stray access (with any SCOPED_TRACE of the test) and throws, so that the
  // driver does not run on against a device that has stopped following the transcript.
  [[noreturn]] void fail(Reg_access const &got) const
  {
    std::string did = describe(got);
    if (!got.write) did = did.substr(0, did.find(',')) + ")";
    std::ostringstream o;
    o << "access " << _next << ": driver did " << did << ", transcript expects "
      << (_next < _script.size() ? describe(_script[_next]) : std::string("nothing more"));
    ADD_FAILURE() << o.str();
    throw std::runtime_error(o.str());
  }
};

class Stuck_regs : public Register_block
{
public:
  static constexpr unsigned long nregs = 0x100;
  uint32_t value[nregs] = {};
  mutable unsigned long reads[nregs] = {};
  mutable std::vector<std::pair<unsigned long, uint32_t>> writes;

  uint8_t read8(unsigned long reg) const override { return uint8_t(read(reg)); }
  uint16_t read16(unsigned long reg) const override { return uint16_t(read(reg)); }
  uint32_t read32(unsigned long reg) const override { return read(reg); }
  void write8(unsigned long reg, uint8_t v) const override { writes.emplace_back(reg, v); }
  void write16(unsigned long reg, uint16_t v) const override { writes.emplace_back(reg, v); }
  void write32(unsigned long reg, uint32_t v) const override { writes.emplace_back(reg, v); }
  unsigned long addr(unsigned long reg) const override { return reg; }
  void delay() const override {}

  void clear_counts() const
  {
    for (auto &r : reads) r = 0;
    writes.clear();
  }

private:
  uint32_t read(unsigned long reg) const
  {
    if (reg >= nregs) throw std::out_of_range("register number out of range");
    ++reads[reg];
    return value[reg];
  }
};
