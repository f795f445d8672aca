// The screen console: glyphs drawn straight into the frame buffer, two pixels a 64-bit store.
#include "screen_console.h"

namespace {

// Grey levels of the text: normal and bold (the same in every channel, so that the firmware's
// pixel order does not matter).
constexpr uint8_t normal_level = 0xC0, bold_level = 0xFF;
constexpr unsigned tab_width = 8;
// Bytes from one cell to the next in a line.
constexpr unsigned cell_bytes = Font::width * Framebuffer::bytes_per_pixel;

// n (at least one) glyph rows from bits on, the first at line: each row's byte picks its eight
// pixels from table, copied as two pairs of 64-bit words.  The rows of a glyph up to 16 high are
// unrolled and entered at the count's case, so that a row costs no loop instructions; kept
// inline in the drawing loop, where the call would cost as much as a few rows.
__attribute__((always_inline)) inline void draw_lines(uintptr_t line, const uint8_t *bits,
                                                      unsigned n, const Glyph_line *table,
                                                      uint32_t pitch)
{
#define DRAW_LINE                                                                               \
  *reinterpret_cast<Glyph_line *>(line) = table[*bits++];                                       \
  line += pitch;
  switch (n) {
  default: for (; n > 16; --n) { DRAW_LINE } [[fallthrough]];
  case 16: DRAW_LINE [[fallthrough]];
  case 15: DRAW_LINE [[fallthrough]];
  case 14: DRAW_LINE [[fallthrough]];
  case 13: DRAW_LINE [[fallthrough]];
  case 12: DRAW_LINE [[fallthrough]];
  case 11: DRAW_LINE [[fallthrough]];
  case 10: DRAW_LINE [[fallthrough]];
  case 9: DRAW_LINE [[fallthrough]];
  case 8: DRAW_LINE [[fallthrough]];
  case 7: DRAW_LINE [[fallthrough]];
  case 6: DRAW_LINE [[fallthrough]];
  case 5: DRAW_LINE [[fallthrough]];
  case 4: DRAW_LINE [[fallthrough]];
  case 3: DRAW_LINE [[fallthrough]];
  case 2: DRAW_LINE [[fallthrough]];
  case 1: DRAW_LINE
  }
#undef DRAW_LINE
}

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
  // Where each glyph's ink lies, from the pitch of this frame buffer on.
  for (unsigned g = 0; g < font.count && g < max_glyphs; ++g) {
    Font::Ink const ink = font.ink[g];
    bool const blank = ink.first > ink.last;
    _glyph_ink[g] = Glyph_ink{ink.first * fb.pitch, uint16_t(g * font.height + ink.first),
                              uint16_t(blank ? 0 : ink.last - ink.first + 1)};
  }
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
    _pixels[b] = Glyph_line{{pair[b >> 6], pair[(b >> 4) & 3], pair[(b >> 2) & 3], pair[b & 3]}};
  }
  _table_attr = _bold;
}

void Screen_console::draw_rows(uintptr_t line, const uint8_t *bits, unsigned n)
{
  if (_table_attr != int(_bold))
    fill_pixels();
  draw_lines(line, bits, n, _pixels, _fb.pitch);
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
  // A cell's line is four 64-bit words; two cells a round, for fewer loop instructions a cell.
  unsigned const cells = _drawn[row];
  uintptr_t line = uintptr_t(_fb.base) + uint64_t(row * _font->height) * _fb.pitch;
  for (unsigned r = 0; r < _font->height; ++r, line += _fb.pitch) {
    uint64_t *p = reinterpret_cast<uint64_t *>(line);
    if (cells & 1) {
      p[0] = p[1] = p[2] = p[3] = 0;
      p += 4;
    }
    for (uint64_t *const end = p + 4 * (cells & ~1u); p < end; p += 8)
      p[0] = p[1] = p[2] = p[3] = p[4] = p[5] = p[6] = p[7] = 0;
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
  const Glyph_line *const table = _pixels;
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
    unsigned const columns = _columns, height = f.height, first_code = f.first_code,
                   count = f.count;
    const uint8_t *const rows = f.rows;
    const Glyph_ink *const inks = _glyph_ink;
    uintptr_t cell = _row_line + col * cell_bytes;
    for (;;) {
      if (col < drawn) {
        // A cell still holding an earlier glyph gets every row.
        draw_lines(cell, rows + g * height, height, table, pitch);
      } else {
        // A clean one only its ink: none for a blank, which is left as it is.
        Glyph_ink const ink = inks[g];
        if (ink.rows) {
          drawn = col + 1;
          draw_lines(cell + ink.offset, rows + ink.bits, ink.rows, table, pitch);
        }
      }
      ++col;
      cell += cell_bytes;
      if (++p == end || col >= columns)
        break;
      g = unsigned(static_cast<unsigned char>(*p)) - first_code;
      if (g >= count)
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
    // The cells passed over stay as they are, as a terminal leaves them: blank on a fresh row,
    // the older text where a carriage return went back over it.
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
