// The UEFI console driver against the fake firmware's console input and output protocols.
#include <gtest/gtest.h>
#include <vector>
#include <string>

#include "efi_fake.h"
#include "uart_efi.h"

namespace {

constexpr UINT16 scan_up = 1;

class Uart_efi_test : public testing::Test
{
protected:
  Efi_fake fw;
  Uart_efi uart;

  void SetUp() override { uart.firmware = &fw.system_table; }

  void key(UINT16 c, UINT16 scan = 0, EFI_STATUS status = EFI_SUCCESS)
  {
    fw.keys.push_back({ status, { scan, c } });
  }
};

TEST_F(Uart_efi_test, NoKeyIsOneFirmwareCall)
{
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(fw.key_reads, 1u);
}

TEST_F(Uart_efi_test, KeysWithoutCharacterAndFailedReadsAreNeverReported)
{
  key(0, scan_up);                       // cursor key: no character
  key('x', 0, EFI_DEVICE_ERROR);         // failed read: whatever it left is no key
  key('a');
  key(0x263a);                           // characters above Latin-1 pass unchanged
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(uart.get_char(false), 'a');
  EXPECT_EQ(uart.get_char(false), 0x263a);
  EXPECT_EQ(uart.get_char(false), -1);
  EXPECT_EQ(fw.key_reads, 5u);
}

TEST_F(Uart_efi_test, CharacterSeenByCharAvailIsKeptUntilRead)
{
  key('q');
  key('r');
  EXPECT_TRUE(uart.char_avail());
  EXPECT_TRUE(uart.char_avail());
  EXPECT_EQ(fw.key_reads, 1u);
  EXPECT_EQ(uart.get_char(false), 'q');
  EXPECT_EQ(fw.key_reads, 1u);
  EXPECT_EQ(uart.get_char(false), 'r');
}

TEST_F(Uart_efi_test, BlockingReadWaitsPastEmptyReadsAndCursorKeys)
{
  key(0, scan_up);
  key(0, 0, EFI_NOT_READY);
  key('z');
  EXPECT_EQ(uart.get_char(true), 'z');
  EXPECT_EQ(fw.key_reads, 3u);
}

TEST_F(Uart_efi_test, WriteSendsEachByteAsOneCharacterString)
{
  fw.output_status = EFI_DEVICE_ERROR;   // ignored
  const char text[] = "A\xe9\n\xff";
  EXPECT_EQ(uart.write(text, 4, false), 4);
  EXPECT_EQ(fw.output, (std::vector<std::u16string>{ u"A", u"\u00e9", u"\n", u"\u00ff" }));
  EXPECT_EQ(uart.write(text, 0, true), 0);
  EXPECT_EQ(fw.output.size(), 4u);
}

// The firmware's text console shows an escape sequence as its bytes: sequences are left out,
// the text around them shown, also when a sequence runs across two writes.
TEST_F(Uart_efi_test, EscapeSequencesAreLeftOut)
{
  struct Case
  {
    std::vector<std::string> writes;
    std::u16string shown;
  } const cases[] = {
      {{"\n\x1b[1mKey press reboots...\x1b[m"}, u"\nKey press reboots..."},
      {{"a\x1b[", "0;3", "1mb"}, u"ab"},               // CSI split across writes
      {{"a\x1b", "[1mb"}, u"ab"},
      {{"a\x1b" "7b\x1b" "Dc\x1b!d"}, u"abc!d"},       // ESC + one byte 0x30-0x7E; '!' not
      {{"a\x1b[1\nb"}, u"a\nb"},                      // a control byte ends the sequence, shown
      {{"\x1b\x1b[2Jx"}, u"x"},                         // ESC ESC: the second starts anew
  };
  for (Case const &c : cases) {
    Uart_efi u;
    u.firmware = &fw.system_table;
    fw.output.clear();
    for (std::string const &w : c.writes)
      EXPECT_EQ(u.write(w.data(), w.size(), false), int(w.size()));
    std::u16string shown;
    for (auto const &o : fw.output)
      shown += o;
    EXPECT_EQ(shown, c.shown) << c.writes[0];
  }
}

} // namespace
