#pragma once
// Register access for the UART drivers.  A driver never touches device memory itself: it names
// a register by number and the register block turns that into one access of the stated width.
#include <stdint.h>

class Register_block
{
public:
  // One load of the stated width; the value is zero-extended.
  virtual uint8_t read8(unsigned long reg) const = 0;
  virtual uint16_t read16(unsigned long reg) const = 0;
  virtual uint32_t read32(unsigned long reg) const = 0;
  // One store of the stated width.
  virtual void write8(unsigned long reg, uint8_t value) const = 0;
  virtual void write16(unsigned long reg, uint16_t value) const = 0;
  virtual void write32(unsigned long reg, uint32_t value) const = 0;
  // The address register reg is reached at; no access.
  virtual unsigned long addr(unsigned long reg) const = 0;
  // Pause between accesses, for devices that need one.
  virtual void delay() const = 0;
  virtual ~Register_block() = default;
};

// A memory-mapped window: register reg lives at base + (reg << shift).  The PL011 is reached
// with shift 0 (register numbers are byte offsets), the mini UART with shift 2 (its 8-bit
// registers sit 4 bytes apart).  Every call is exactly one volatile access, so the compiler
// neither merges, splits nor drops device accesses.
class Mmio_register_block : public Register_block
{
public:
  unsigned long base;
  uint8_t shift;

  explicit Mmio_register_block(unsigned long base = 0, uint8_t shift = 0)
  : base(base), shift(shift) {}

  uint8_t read8(unsigned long reg) const override { return *ptr<uint8_t>(reg); }
  uint16_t read16(unsigned long reg) const override { return *ptr<uint16_t>(reg); }
  uint32_t read32(unsigned long reg) const override { return *ptr<uint32_t>(reg); }
  void write8(unsigned long reg, uint8_t value) const override { *ptr<uint8_t>(reg) = value; }
  void write16(unsigned long reg, uint16_t value) const override { *ptr<uint16_t>(reg) = value; }
  void write32(unsigned long reg, uint32_t value) const override { *ptr<uint32_t>(reg) = value; }
  unsigned long addr(unsigned long reg) const override { return base + (reg << shift); }
  void delay() const override {}

private:
  template <typename T>
  volatile T *ptr(unsigned long reg) const { return reinterpret_cast<volatile T *>(addr(reg)); }
};
