// The register block and the two hardware UART drivers, run against scripted devices.
#include <stdint.h>
#include <string.h>
#include <gtest/gtest.h>
#include "register_block.h"
#include "scripted_regs.h"
#include "uart_16550.h"
#include "uart_pl011.h"

namespace {

// Register offsets and bits as the data sheets give them, written out here on purpose so that
// a wrong constant in a driver shows up as a wrong access.
namespace pl {
enum : unsigned long { DR = 0x00, ECR = 0x04, FR = 0x18, IBRD = 0x24, FBRD = 0x28,
                       LCR_H = 0x2C, CR = 0x30, IMSC = 0x38, ICR = 0x44 };
enum : uint32_t { BUSY = 0x08, RXFE = 0x10, TXFF = 0x20 };
}  // namespace pl

namespace ns {
enum : unsigned long { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3,
                       MCR = 4, LSR = 5, MSR = 6 };
enum : uint32_t { DR = 0x01, THRE = 0x20, TEMT = 0x40 };
}  // namespace ns

constexpr unsigned keep = 0x1000000;

// One write call and the device transcript it must produce.
struct Write_case
{
  const char *name;
  const char *s;
  unsigned long count;
  bool blocking;
  int result;
  std::vector<Reg_access> script;
};

template <size_t N>
void check_writes(Uart &uart, Write_case const (&cases)[N])
{
  for (Write_case const &c : cases) {
    SCOPED_TRACE(c.name);
    Scripted_regs regs(c.script);
    uart.regs = &regs;
    EXPECT_EQ(uart.write(c.s, c.count, c.blocking), c.result);
    EXPECT_TRUE(regs.finished());
  }
}

// --- Mmio_register_block -----------------------------------------------------------------

TEST(UartMmioRegs, SpacingWidthAndZeroExtension)
{
  alignas(8) uint8_t mem[64];
  memset(mem, 0xAA, sizeof mem);
  unsigned long base = reinterpret_cast<unsigned long>(mem);
  Mmio_register_block regs(base, 2);

  EXPECT_EQ(regs.addr(5), base + 20);
  mem[20] = 0xFF;
  EXPECT_EQ(regs.read8(5), 255u);

  // Each store touches exactly its own bytes: register 3 is bytes 12-15.
  regs.write32(3, 0x11223344);
  regs.write16(1, 0xBEEF);
  regs.write8(2, 0x5A);
  uint8_t want[64];
  memset(want, 0xAA, sizeof want);
  want[20] = 0xFF;
  uint32_t w32 = 0x11223344;
  uint16_t w16 = 0xBEEF;
  memcpy(want + 12, &w32, 4);
  memcpy(want + 4, &w16, 2);
  want[8] = 0x5A;
  EXPECT_EQ(memcmp(mem, want, sizeof mem), 0);
  EXPECT_EQ(regs.read32(3), 0x11223344u);
  EXPECT_EQ(regs.read16(1), 0xBEEFu);

  Mmio_register_block bytes(base, 0);
  EXPECT_EQ(bytes.addr(0x2C), base + 0x2C);
  EXPECT_EQ(bytes.read8(8), 0x5Au);
}

// --- PL011 -------------------------------------------------------------------------------

namespace pl011_tests {
using namespace pl;

TEST(UartPl011, StartProgramsDivisorFractionFirst)
{
  // 48 MHz * 4 / 115200 = 1666 (truncated): FBRD 1666 & 63 = 2, IBRD 1666 >> 6 = 26.
  // LCR_H 0x70: WLEN 8 bits (bits 6-5 set) and FEN (bit 4), the FIFOs on.
  Scripted_regs regs({W32(CR, 0x301), W32(FBRD, 2), W32(IBRD, 26), W32(LCR_H, 0x70),
                      W32(IMSC, 0), R32(FR, BUSY), R32(FR, BUSY | TXFF), R32(FR, 0)});
  Uart_pl011 uart(48000000);
  EXPECT_TRUE(uart.start(&regs));
  EXPECT_TRUE(regs.finished());
  EXPECT_EQ(uart.regs, &regs);
}

TEST(UartPl011, ZeroFrequencyKeepsFirmwareDivisor)
{
  Scripted_regs regs({W32(CR, 0x301), W32(LCR_H, 0x70), W32(IMSC, 0), R32(FR, 0),
                      R32(CR, 0x301), W32(CR, 0), W32(LCR_H, 0x70), W32(CR, 0x301)});
  Uart_pl011 uart(0);
  EXPECT_TRUE(uart.start(&regs));
  EXPECT_TRUE(uart.change_mode(3, 115200));
  EXPECT_TRUE(regs.finished());
}

TEST(UartPl011, ChangeModeDisablesAroundDivisorAndRestoresControl)
{
  struct Case { unsigned baud; std::vector<Reg_access> divisor; };
  Case const cases[] = {
    // 48 MHz * 4 / 9600 = 20000: FBRD 32, IBRD 312.
    {9600, {W32(FBRD, 32), W32(IBRD, 312)}},
    // The keep value has no meaning here: 192,000,000 / 0x1000000 = 11.
    {keep, {W32(FBRD, 11), W32(IBRD, 0)}},
    // A baud of 0 leaves the divisor as it is.
    {0, {}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.baud);
    std::vector<Reg_access> script = {R32(CR, 0x201), W32(CR, 0)};
    script.insert(script.end(), c.divisor.begin(), c.divisor.end());
    script.insert(script.end(), {W32(LCR_H, 0x70), W32(CR, 0x201)});
    Scripted_regs regs(script);
    Uart_pl011 uart(48000000);
    uart.regs = &regs;
    EXPECT_TRUE(uart.change_mode(0, c.baud));
    EXPECT_TRUE(regs.finished());
  }
}

TEST(UartPl011, Shutdown)
{
  Scripted_regs regs({W32(IMSC, 0), W32(ICR, 0xFFFF), W32(CR, 0)});
  Uart_pl011 uart(0);
  uart.regs = &regs;
  uart.shutdown();
  EXPECT_TRUE(regs.finished());
}

TEST(UartPl011, GetChar)
{
  // The receive error flags (bits 8-11) travel with the byte and are cleared after the read.
  Scripted_regs regs({R32(FR, 0), R32(DR, 0x541), W32(ECR, 0xFF),
                      R32(FR, RXFE),
                      R32(FR, RXFE), R32(FR, RXFE | TXFF), R32(FR, TXFF), R32(DR, 0xE9),
                      W32(ECR, 0xFF)});
  Uart_pl011 uart(0);
  uart.regs = &regs;
  EXPECT_EQ(uart.get_char(false), 0x541);
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(uart.get_char(true), 0xE9);
  EXPECT_TRUE(regs.finished());
}

TEST(UartPl011, WriteFillsTheFifoAndFlushWaitsForIdle)
{
  Write_case const cases[] = {
    {"blocking waits for room only, not for idle; bytes zero-extended", "a\xe9", 2, true, 2,
     {R32(FR, TXFF), R32(FR, 0), W32(DR, 'a'), R32(FR, 0), W32(DR, 0xE9)}},
    {"a busy transmitter with room in its FIFO takes bytes back to back", "ab", 2, true, 2,
     {R32(FR, BUSY), W32(DR, 'a'), R32(FR, BUSY), W32(DR, 'b')}},
    {"nothing to send touches nothing", "", 0, true, 0, {}},
    {"non-blocking stops at the full FIFO", "abc", 3, false, 1,
     {R32(FR, 0), W32(DR, 'a'), R32(FR, TXFF)}},
    {"non-blocking into a full FIFO writes nothing", "abc", 3, false, 0,
     {R32(FR, TXFF | BUSY)}},
  };
  Uart_pl011 uart(0);
  check_writes(uart, cases);

  Scripted_regs regs({R32(FR, BUSY | TXFF), R32(FR, BUSY), R32(FR, 0)});
  uart.regs = &regs;
  uart.flush();
  EXPECT_TRUE(regs.finished());
}

TEST(UartPl011, EnableRxIrq)
{
  Scripted_regs regs({W32(ICR, 0xFFAF), W32(ECR, 0xFF), R32(IMSC, 0x02), W32(IMSC, 0x52),
                      W32(ICR, 0xFFAF), W32(ECR, 0xFF), R32(IMSC, 0x73), W32(IMSC, 0x23)});
  Uart_pl011 uart(0);
  uart.regs = &regs;
  EXPECT_TRUE(uart.enable_rx_irq(true));
  EXPECT_TRUE(uart.enable_rx_irq(false));
  EXPECT_TRUE(regs.finished());
}

TEST(UartPl011, WaitsGiveUpAfterTheirBound)
{
  // A transmitter that never has room and never goes idle: each wait ends after 3,000,001
  // reads and the byte is written anyway.
  Stuck_regs regs;
  regs.value[FR] = TXFF | BUSY | RXFE;
  Uart_pl011 uart(0);
  uart.regs = &regs;
  EXPECT_EQ(uart.write("x", 1, true), 1);
  EXPECT_EQ(regs.reads[FR], 3000001ul);
  ASSERT_EQ(regs.writes.size(), 1u);
  EXPECT_EQ(regs.writes[0], std::make_pair((unsigned long)DR, uint32_t('x')));
  regs.clear_counts();
  uart.flush();
  EXPECT_EQ(regs.reads[FR], 3000001ul);
  EXPECT_TRUE(regs.writes.empty());
}

}  // namespace pl011_tests

// --- 16550 -------------------------------------------------------------------------------

namespace ns16550_tests {
using namespace ns;

TEST(Uart16550, StartSequenceAndReceiverDrain)
{
  Scripted_regs regs({W8(IER, 0x08), W8(MCR, 0x23), W8(FCR, 0xC1), W8(LCR, 0x03),
                      R8(MSR, 0xFF), R8(IIR, 0xC1), R8(RBR, 'z'), R8(LSR, 0x61),
                      R8(LSR, 0x61), R8(RBR, 'a'), R8(LSR, 0x21), R8(RBR, 'b'), R8(LSR, 0x60)});
  Uart_16550 uart(31250000, 0x20, 0x08, 0xC0);
  EXPECT_TRUE(uart.start(&regs));
  EXPECT_TRUE(regs.finished());
  EXPECT_EQ(uart.regs, &regs);
}

TEST(Uart16550, ChangeMode)
{
  struct Case { const char *name; uint64_t base_baud; unsigned mode, baud;
                std::vector<Reg_access> script; };
  // The line control read first is 0x1B, so a driver that writes back a constant shows.
  Case const cases[] = {
    {"Pi 3 clock: 271", 31250000, 3, 115200,
     {R8(LCR, 0x1B), W8(LCR, 0x9B), W8(DLL, 0x0F), W8(DLM, 0x01), W8(LCR, 0x1B), W8(LCR, 0x03)}},
    {"Pi 4 clock: 542", 62500000, 3, 115200,
     {R8(LCR, 0x1B), W8(LCR, 0x9B), W8(DLL, 0x1E), W8(DLM, 0x02), W8(LCR, 0x1B), W8(LCR, 0x03)}},
    {"mode loses DLAB", 62500000, 0x83, 115200,
     {R8(LCR, 0x1B), W8(LCR, 0x9B), W8(DLL, 0x1E), W8(DLM, 0x02), W8(LCR, 0x1B), W8(LCR, 0x03)}},
    {"keep mode", 62500000, keep, 115200,
     {R8(LCR, 0x1B), W8(LCR, 0x9B), W8(DLL, 0x1E), W8(DLM, 0x02), W8(LCR, 0x1B)}},
    {"keep baud", 62500000, 3, keep, {R8(LCR, 0x1B), W8(LCR, 0x03)}},
    {"keep both", 62500000, keep, keep, {R8(LCR, 0x1B)}},
    {"base_baud 0", 0, 3, 115200, {R8(LCR, 0x1B), W8(LCR, 0x03)}},
    {"baud 0 keeps the divisor", 62500000, 3, 0, {R8(LCR, 0x1B), W8(LCR, 0x03)}},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(c.name);
    Scripted_regs regs(c.script);
    Uart_16550 uart(c.base_baud, 0, 0x08, 0);
    uart.regs = &regs;
    EXPECT_TRUE(uart.change_mode(c.mode, c.baud));
    EXPECT_TRUE(regs.finished());
  }
}

TEST(Uart16550, Shutdown)
{
  Scripted_regs regs({W8(MCR, 0x06), W8(FCR, 0), W8(LCR, 0), W8(IER, 0)});
  Uart_16550 uart(0, 0, 0, 0);
  uart.regs = &regs;
  uart.shutdown();
  EXPECT_TRUE(regs.finished());
}

TEST(Uart16550, GetCharRestoresInterruptEnables)
{
  Scripted_regs regs({R8(LSR, 0x60),
                      R8(LSR, 0x61), R8(IER, 0xAD), W8(IER, 0xA0), R8(LSR, 0x61), R8(RBR, 0xFF),
                      W8(IER, 0xAD),
                      R8(IER, 0x08), W8(IER, 0x00), R8(LSR, 0x60), R8(LSR, 0x60), R8(LSR, 0x01),
                      R8(RBR, 'k'), W8(IER, 0x08)});
  Uart_16550 uart(0, 0, 0, 0);
  uart.regs = &regs;
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(uart.get_char(false), 255);
  EXPECT_EQ(uart.get_char(true), 'k');
  EXPECT_TRUE(regs.finished());
}

TEST(Uart16550, WriteFillsTheFifoAndFlushWaitsForTheDrain)
{
  // LSR bit 5 (THRE): room for a byte; bit 6 (TEMT): the transmitter has sent everything.
  Write_case const cases[] = {
    {"blocking waits for room only, not for the drain", "h\xe9", 2, true, 2,
     {R8(LSR, 0x00), R8(LSR, 0x20), W8(THR, 'h'), R8(LSR, 0x20), W8(THR, 0xE9)}},
    {"a sending transmitter with room takes bytes back to back", "ab", 2, true, 2,
     {R8(LSR, 0x20), W8(THR, 'a'), R8(LSR, 0x21), W8(THR, 'b')}},
    {"nothing to send touches nothing", "", 0, true, 0, {}},
    {"non-blocking stops when there is no room", "abc", 3, false, 1,
     {R8(LSR, 0x20), W8(THR, 'a'), R8(LSR, 0x40)}},
    {"non-blocking, first byte does not fit", "abc", 3, false, 0, {R8(LSR, 0x01)}},
  };
  Uart_16550 uart(0, 0, 0, 0);
  check_writes(uart, cases);

  Scripted_regs regs({R8(LSR, 0x20), R8(LSR, 0x21), R8(LSR, 0x60)});
  uart.regs = &regs;
  uart.flush();
  EXPECT_TRUE(regs.finished());
}

TEST(Uart16550, EnableRxIrqReportsPreviousState)
{
  struct Case { bool enable; uint8_t old_ier, new_ier; bool was_on; };
  Case const cases[] = {
    {true, 0x08, 0x09, false},
    {false, 0x09, 0x08, true},
    {true, 0xF1, 0xF1, true},
    {false, 0x0E, 0x0E, false},
  };
  for (Case const &c : cases) {
    SCOPED_TRACE(testing::Message() << "enable " << c.enable << " IER 0x" << std::hex
                                    << unsigned(c.old_ier));
    Scripted_regs regs({R8(IER, c.old_ier), W8(IER, c.new_ier)});
    Uart_16550 uart(0, 0, 0, 0);
    uart.regs = &regs;
    EXPECT_EQ(uart.enable_rx_irq(c.enable), c.was_on);
    EXPECT_TRUE(regs.finished());
  }
}

TEST(Uart16550, WaitsGiveUpAfterTheirBound)
{
  // A receiver that always has data: start drops 5,000,000 characters (5,000,001 LSR reads
  // in the drain) besides its one read of each status register, and returns.
  Stuck_regs regs;
  regs.value[LSR] = DR;
  Uart_16550 uart(0, 0, 0x08, 0);
  EXPECT_TRUE(uart.start(&regs));
  EXPECT_EQ(regs.reads[LSR], 1ul + 5000001ul);
  EXPECT_EQ(regs.reads[RBR], 1ul + 5000000ul);

  // A transmitter that never has room nor drains: 3,000,001 reads for room and the byte
  // written anyway; a flush gives up after 5,000,001 reads.
  regs.clear_counts();
  regs.value[LSR] = 0;
  EXPECT_EQ(uart.write("x", 1, true), 1);
  EXPECT_EQ(regs.reads[LSR], 3000001ul);
  std::vector<std::pair<unsigned long, uint32_t>> want = {{THR, 'x'}};
  EXPECT_EQ(regs.writes, want);
  regs.clear_counts();
  uart.flush();
  EXPECT_EQ(regs.reads[LSR], 5000001ul);
  EXPECT_TRUE(regs.writes.empty());
}

}  // namespace ns16550_tests

}  // namespace
