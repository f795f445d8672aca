// The UEFI console driver.  Firmware errors are swallowed: a failed key read counts as no key,
// the output status is ignored.
#include "uart_efi.h"
#include "efi_services.h"

Uart_efi efi_console;

bool Uart_efi::char_avail()
{
  if (pending == 0) {
    SIMPLE_INPUT_INTERFACE *in = efi.system_table->ConIn;
    EFI_INPUT_KEY key;
    // Keys without a character (cursor and function keys) leave pending at 0.
    if (in->ReadKeyStroke(in, &key) == EFI_SUCCESS)
      pending = key.UnicodeChar;
    else
      pending = 0;
  }
  return pending != 0;
}

int Uart_efi::get_char(bool blocking)
{
  for (;;) {
    if (char_avail()) {
      int c = pending;
      pending = 0;
      return c;
    }
    if (!blocking)
      return -1;
  }
}

int Uart_efi::write(const char *s, unsigned long count, bool)
{
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = efi.system_table->ConOut;
  for (unsigned long i = 0; i < count; ++i) {
    // Bytes 0x80-0xFF become U+0080-U+00FF, not sign-extended code points.
    CHAR16 text[2] = { CHAR16(static_cast<unsigned char>(s[i])), 0 };
    out->OutputString(out, text);
  }
  return int(count);
}
