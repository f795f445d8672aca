#pragma once
// Memory mapped at a fixed host address, so that tests can hand the loader addresses that are
// both region bounds and valid pointers, as on the board.  Unmapped again when it goes out of
// scope; the test fails at once should the address range be taken.
#include <stdint.h>
#include <sys/mman.h>
#include <gtest/gtest.h>

class Mapped_ram
{
public:
  Mapped_ram(uint64_t addr, uint64_t size) : _addr(addr), _size(size)
  {
    void *p = mmap(reinterpret_cast<void *>(addr), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != reinterpret_cast<void *>(addr)) {
      ADD_FAILURE() << "cannot map test RAM at 0x" << std::hex << addr;
      if (p != MAP_FAILED) munmap(p, size);
      _size = 0;
    }
  }
  ~Mapped_ram() { if (_size) munmap(reinterpret_cast<void *>(_addr), _size); }
  Mapped_ram(Mapped_ram const &) = delete;
  Mapped_ram &operator=(Mapped_ram const &) = delete;

  uint8_t *ptr(uint64_t addr = 0) const { return reinterpret_cast<uint8_t *>(addr ? addr : _addr); }
  uint64_t addr() const { return _addr; }
  uint64_t size() const { return _size; }

private:
  uint64_t _addr, _size;
};
