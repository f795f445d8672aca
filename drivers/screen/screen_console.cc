// The screen console: glyphs drawn straight into the frame buffer, two pixels a 64-bit store.
#include "screen_console.h"

namespace {

// Grey levels of the text: normal and bold (the same in every channel, so that the firmware's
// pixel order does not matter).
constexpr uint8_t normal_level = 0xC0, bold_level = 0xFF;
constexpr unsigned tab_width = 8;
// Bytes from one cell to the next in a line.
constexpr unsigned cell_bytes = Font::width * Framebuffer::bytes_per_pixel;

} // namespace

bool Screen_console::start(Framebuffer const &fb, Font const &font, bool clear)
{
  _fb = Framebuffer();
  if (!fb.usable() || fb.width < Font::width || fb.height < font.height)
    return false;
  unsigned columns = fb.width / Font::width, rows = fb.height / font.height;
  _columns = columns < max_columns ? columns : max_columns;
  _rows = rows < max_rows ? rows : max_rows;
  _font = &font;
  _col = _row = 0;
  _bold = false;
  _state = State::Text;
  for (unsigned r = 0; r < max_rows; ++r)
    _drawn[r] = 0;
  _ink[0] = fb.grey(normal_level);
  _ink[1] = fb.grey(bold_level);
  fill_pixels();
  _fb = fb;
  _row_line = uintptr_t(fb.base);
  if (clear)
    for (uint32_t y = 0; y < fb.height; ++y) {
      uint64_t *line = reinterpret_cast<uint64_t *>(uintptr_t(fb.base) + uint64_t(y) * fb.pitch);
      for (uint32_t w = 0; w < fb.width / 2; ++w)
        line[w] = 0;
    }
  return true;
}

void Screen_console::fill_pixels()
{
  // Two pixels a 64-bit word, for each pair of bits: bit 1 of the pair is the left pixel, which
  // lies at the lower address, the word's low half.
  uint64_t const ink = _ink[_bold];
  uint64_t const pair[4] = {0, ink << 32, ink, ink | ink << 32};
  for (unsigned b = 0; b < 256; ++b) {
    _pixels[b][0] = pair[b >> 6];
    _pixels[b][1] = pair[(b >> 4) & 3];
    _pixels[b][2] = pair[(b >> 2) & 3];
    _pixels[b][3] = pair[b & 3];
  }
  _table_attr = _bold;
}

void Screen_console::draw_rows(uintptr_t line, const uint8_t *bits, unsigned n)
{
  if (_table_attr != int(_bold))
    fill_pixels();
  // Eight pixels a row: the row's byte picks four 64-bit words of the table; all four loads
  // come before the stores, which the compiler then pairs.
  const uint64_t *const table = &_pixels[0][0];
  uint32_t const pitch = _fb.pitch;
  const uint8_t *const end = bits + n;
  do {
    const uint64_t *t = table + (uintptr_t(*bits++) << 2);
    uint64_t const p0 = t[0], p1 = t[1], p2 = t[2], p3 = t[3];
    uint64_t *p = reinterpret_cast<uint64_t *>(line);
    p[0] = p0;
    p[1] = p1;
    p[2] = p2;
    p[3] = p3;
    line += pitch;
  } while (bits != end);
}

void Screen_console::put_glyph(unsigned col, unsigned row, unsigned char c)
{
  if (col >= _columns || row >= _rows)
    return;
  Font const &f = *_font;
  unsigned const g = f.index(c);
  // A cell still holding an earlier glyph gets every row; a clean one only its ink.
  unsigned first = 0, last = f.height - 1;
  if (col >= _drawn[row]) {
    first = f.ink[g].first;
    last = f.ink[g].last;
    if (first > last)
      return;
    _drawn[row] = uint16_t(col + 1);
  }
  uintptr_t const line = uintptr_t(_fb.base) + uint64_t(row * f.height + first) * _fb.pitch
                         + col * Font::width * Framebuffer::bytes_per_pixel;
  draw_rows(line, f.rows + g * f.height + first, last - first + 1);
}

void Screen_console::clear_row(unsigned row)
{
  if (row >= _rows || !_drawn[row])
    return;
  // A cell's line is four 64-bit words.
  unsigned const cells = _drawn[row];
  uintptr_t line = uintptr_t(_fb.base) + uint64_t(row * _font->height) * _fb.pitch;
  for (unsigned r = 0; r < _font->height; ++r, line += _fb.pitch)
    for (uint64_t *p = reinterpret_cast<uint64_t *>(line), *end = p + 4 * cells; p < end; p += 4) {
      p[0] = 0;
      p[1] = 0;
      p[2] = 0;
      p[3] = 0;
    }
  _drawn[row] = 0;
}

void Screen_console::new_line()
{
  _col = 0;
  _row = _row + 1 < _rows ? _row + 1 : 0;
  _row_line = uintptr_t(_fb.base) + uint64_t(_row * _font->height) * _fb.pitch;
  clear_row(_row);
  clear_row(_row + 1 < _rows ? _row + 1 : 0);
}

void Screen_console::apply_sequence(char final_byte)
{
  if (final_byte == 'm') {
    _bold = _param == 1;
    if (_table_attr != int(_bold))
      fill_pixels();
  }
}

void Screen_console::put(const char *text, size_t count)
{
  if (!active())
    return;
  Font const &f = *_font;
  uint32_t const pitch = _fb.pitch;
  const uint64_t *const table = &_pixels[0][0];
  const char *p = text, *const end = text + count;
  while (p != end) {
    unsigned g = unsigned(static_cast<unsigned char>(*p)) - f.first_code;
    if (_state != State::Text || g >= f.count) {
      control(*p++);
      continue;
    }
    if (_col >= _columns)
      new_line();
    // A run of printable characters the font has, up to the row's end, with the cursor kept
    // in registers.
    unsigned col = _col, drawn = _drawn[_row];
    unsigned const columns = _columns;
    uintptr_t cell = _row_line + col * cell_bytes;
    for (;;) {
      Font::Ink const ink = f.ink[g];
      unsigned first = ink.first, last = ink.last;
      // A cell still holding an earlier glyph gets every row; a clean one only its ink (none
      // for a blank).
      if (col < drawn) {
        first = 0;
        last = f.height - 1;
      }
      if (first <= last) {
        if (col >= drawn)
          drawn = col + 1;
        const uint8_t *bits = f.rows + g * f.height + first;
        const uint8_t *const stop = bits + (last - first + 1);
        uintptr_t line = cell + first * pitch;
        do {
          // The row's byte picks four 64-bit words of the table; the four loads come before
          // the stores, which the compiler then pairs.
          const uint64_t *t = table + (uintptr_t(*bits++) << 2);
          uint64_t const p0 = t[0], p1 = t[1], p2 = t[2], p3 = t[3];
          uint64_t *q = reinterpret_cast<uint64_t *>(line);
          q[0] = p0;
          q[1] = p1;
          q[2] = p2;
          q[3] = p3;
          line += pitch;
        } while (bits != stop);
      }
      ++col;
      cell += cell_bytes;
      if (++p == end || col >= columns)
        break;
      g = unsigned(static_cast<unsigned char>(*p)) - f.first_code;
      if (g >= f.count)
        break;
    }
    _col = col;
    _drawn[_row] = uint16_t(drawn);
  }
}

void Screen_console::control(char c)
{
  switch (_state) {
  case State::Escape:
    _state = c == '[' ? State::Sequence : State::Text;
    _param = 0;
    return;
  case State::Sequence:
    if (c >= '0' && c <= '9')
      _param = _param * 10 + unsigned(c - '0');
    else if (c == ';')
      _param = 0;   // the last parameter counts
    else if (c >= 0x40 && c <= 0x7E) {
      apply_sequence(c);
      _state = State::Text;
    }
    return;
  case State::Text:
    break;
  }
  switch (c) {
  case '\n':
    new_line();
    break;
  case '\r':
    _col = 0;
    break;
  case '\e':
    _state = State::Escape;
    break;
  case '\t':
    // The cells passed over stay as they are: blank, since text only moves forward.
    _col = (_col / tab_width + 1) * tab_width;
    if (_col > _columns)
      _col = _columns;
    break;
  default:
    // A code the font lacks: its replacement.
    if (_col >= _columns)
      new_line();
    put_glyph(_col++, _row, static_cast<unsigned char>(c));
    break;
  }
}
