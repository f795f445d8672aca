// The UEFI console driver.  Firmware errors are swallowed: a failed key read counts as no key,
// the output status is ignored.
#include "uart_efi.h"

Uart_efi efi_console;

bool Uart_efi::char_avail()
{
  if (pending == 0) {
    SIMPLE_INPUT_INTERFACE *in = firmware->ConIn;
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

// Whether byte c belongs to an escape sequence (ESC, then '[' with parameter and intermediate
// bytes up to one final byte 0x40-0x7E, or one byte 0x30-0x7E), updating the state; a sequence
// may run across writes.  A byte that cannot continue the sequence ends it and is shown.
static bool in_escape(Uart_efi::Escape &state, unsigned char c)
{
  using Escape = Uart_efi::Escape;
  if (state == Escape::Esc) {
    state = c == '[' ? Escape::Csi : Escape::None;
    if (c >= 0x30 && c <= 0x7E)
      return true;
  } else if (state == Escape::Csi) {
    if (c >= 0x20 && c <= 0x3F)
      return true;
    state = Escape::None;
    if (c >= 0x40 && c <= 0x7E)
      return true;
  }
  if (c == 0x1B) {
    state = Escape::Esc;
    return true;
  }
  return false;
}

int Uart_efi::write(const char *s, unsigned long count, bool)
{
  SIMPLE_TEXT_OUTPUT_INTERFACE *out = firmware->ConOut;
  for (unsigned long i = 0; i < count; ++i) {
    if (in_escape(escape, static_cast<unsigned char>(s[i])))
      continue;
    // Bytes 0x80-0xFF become U+0080-U+00FF, not sign-extended code points.
    CHAR16 text[2] = { CHAR16(static_cast<unsigned char>(s[i])), 0 };
    out->OutputString(out, text);
  }
  return int(count);
}
