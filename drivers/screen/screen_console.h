#pragma once
// A text console on a frame buffer: the loader's log drawn as it is written, in the same text as
// the serial line.  A few small operations (a glyph at a column and row, a row cleared) over a
// frame buffer description and a font.  When the last row is full the page wraps to the top:
// each row is cleared as the text reaches it, and the row below it too, so that the blank row
// shows where the newest line is.  No line is ever copied, so the cost of a byte does not grow
// with the screen's size; a row is cleared only as far as text was drawn on it.
#include <stddef.h>
#include <stdint.h>

#include "console.h"
#include "font.h"
#include "framebuffer.h"

// Eight pixels of a glyph row: four 64-bit words, two pixels each.
struct alignas(16) Glyph_line
{
  uint64_t w[4];
};

class Screen_console : public Console_sink
{
public:
  // The largest screen the console keeps track of: 4096 x 2160 pixels in 8x16 cells.
  static constexpr unsigned max_columns = 512, max_rows = 135;

  // Draws on fb with font from the top left corner on; false (nothing drawn) when fb is not
  // usable or holds no cell.  The buffer is taken as the firmware hands a new one over, black:
  // nothing is cleared before text reaches it, unless clear (a buffer that shows something
  // already, such as the firmware's own console) makes it black first.
  bool start(Framebuffer const &fb, Font const &font, bool clear = false);
  bool active() const { return _fb.base != 0; }
  Framebuffer const &framebuffer() const { return _fb; }
  unsigned columns() const { return _columns; }
  unsigned rows() const { return _rows; }

  // Text as the log holds it: LF starts the next row, CR goes back to the row's first column,
  // TAB moves to the next multiple of 8, ESC [ ... m selects bold (1) or normal (0 or none);
  // other escape sequences are skipped.  A line longer than the row goes on in the next row.
  void put(const char *text, size_t count) override;

  // The glyph of c at column col of row row, in the current attribute.
  void put_glyph(unsigned col, unsigned row, unsigned char c);
  // The row made black again, as far as text was drawn on it.
  void clear_row(unsigned row);

private:
  enum class State : uint8_t { Text, Escape, Sequence };
  void new_line();
  void apply_sequence(char final_byte);
  // Everything but a printable character the font has: line ends, escape sequences, TAB, and
  // codes drawn as the replacement.
  void control(char c);
  // n rows of glyph row bytes from bits on, the first at line.
  void draw_rows(uintptr_t line, const uint8_t *bits, unsigned n);

  Framebuffer _fb;
  Font const *_font = nullptr;
  unsigned _columns = 0, _rows = 0;
  unsigned _col = 0, _row = 0;
  uintptr_t _row_line = 0;   // the address of the current row's top line
  bool _bold = false;
  State _state = State::Text;
  unsigned _param = 0;
  // Makes the table for the current attribute.
  void fill_pixels();
  // The eight pixels of every glyph row byte as four 64-bit stores, in the colour of the
  // attribute the table was made for (remade when text of the other comes).
  alignas(16) Glyph_line _pixels[256];
  uint32_t _ink[2];
  int _table_attr;
  // A glyph's ink as a clean cell draws it: the offset of its first line from the cell's top
  // line, the index of its first row byte in the font's rows, and how many rows (0 for a blank).
  struct Glyph_ink
  {
    uint32_t offset;
    uint16_t bits, rows;
  };
  static constexpr unsigned max_glyphs = 256;
  Glyph_ink _glyph_ink[max_glyphs];
  // The columns drawn on each row since it was last cleared.
  uint16_t _drawn[max_rows];
};
