#pragma once
// The driver interface of the serial devices the loader talks to: the PL011, the 16550 (the
// mini UART) and the UEFI text console.  The platform starts a driver and registers it with
// the console layer, which then only calls write and get_char.
#include "register_block.h"

class Uart
{
public:
  // Bounds of the busy waits, counted in register reads rather than time: the loader has no
  // timer.  When a bound runs out the driver carries on as if the device had become ready.
  static constexpr unsigned long short_wait_reads = 3000001;  // transmit room; PL011 idle
  static constexpr unsigned long long_wait_reads = 5000001;   // 16550 drain and start-up flush

  // The register block the driver reaches its device through; set by start (the UEFI console
  // driver has none).
  const Register_block *regs = nullptr;

  // Binds the driver to its device and sets it up; true when the device is ready.
  virtual bool start(const Register_block *regs) = 0;
  virtual ~Uart() = default;
  // Switches the device off.
  virtual void shutdown() = 0;
  // Sets line mode and baud rate.
  virtual bool change_mode(unsigned mode, unsigned baud) = 0;
  // The next received character, or -1 when none is waiting and blocking is false.  A blocking
  // call waits without bound.
  virtual int get_char(bool blocking) = 0;
  // A received character is waiting.
  virtual bool char_avail() = 0;
  // Hands count bytes of s to the device, each as soon as it has room for one, so that its
  // transmit FIFO fills; returns the number of bytes accepted.  Without blocking, stops at the
  // first byte the device has no room for.  It does not wait for the bytes to leave the wire:
  // flush does.
  virtual int write(const char *s, unsigned long count, bool blocking) = 0;
  // Acknowledges a device interrupt; the loader runs without interrupts, so it does nothing.
  virtual void irq_ack() {}
  // Switches the receive interrupts on or off; the meaning of the result is the driver's.
  virtual bool enable_rx_irq(bool enable) = 0;
  // Waits until the transmitter has sent every byte handed to it (bounded); needed only where
  // the bytes would otherwise be lost: before a console change, a reset, or the kernel entry.
  virtual void flush() {}
};
