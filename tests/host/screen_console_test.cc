// The screen console against a made-up font and frame buffer: where each glyph's pixels land
// (bit order, cell places, the pitch between lines), the wrapping page, attributes, CR, TAB,
// characters the font lacks, and buffers the console refuses.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "screen_console.h"

namespace {

// Glyphs 'A', 'B', 'C' of four rows; 'C' stands in for codes the font lacks.
const uint8_t test_rows[3][4] = {
  {0x80, 0x01, 0xF0, 0x00},   // 'A': leftmost pixel, rightmost pixel, left half
  {0x00, 0x18, 0x00, 0x00},   // 'B': ink in one row only
  {0xFF, 0x81, 0x81, 0xFF},   // 'C': a box over all rows
};
const Font::Ink test_ink[3] = {{0, 2}, {1, 1}, {0, 3}};

// The font the console draws: ' ' to 'C', every glyph but 'A', 'B' and 'C' blank (no ink, so
// that a clean cell is left as it is and one holding older text must be made black).
struct Test_font
{
  static constexpr unsigned count = 'C' - ' ' + 1;
  uint8_t rows[count][4] = {};
  Font::Ink ink[count];
  Font font;
  Test_font()
  {
    for (unsigned g = 0; g < count; ++g)
      ink[g] = Font::Ink{1, 0};   // first > last: blank
    for (unsigned g = 0; g < 3; ++g) {
      for (unsigned r = 0; r < 4; ++r)
        rows['A' - ' ' + g][r] = test_rows[g][r];
      ink['A' - ' ' + g] = test_ink[g];
    }
    font = Font{4, ' ', count, 'C', &rows[0][0], ink};
  }
};
const Test_font fixture;
const Font &test_font = fixture.font;

constexpr unsigned cols = 10, rows = 3;
constexpr unsigned width = cols * 8 + 4, height = rows * 4 + 2;   // a partial cell at the edges
constexpr unsigned pitch_words = width + 6;                       // lines farther apart than a line
constexpr uint32_t normal = 0xC0C0C0, bold = 0xFFFFFF, padding = 0xDEADBEEF;

struct Screen
{
  std::vector<uint32_t> mem = std::vector<uint32_t>(pitch_words * height + 2, 0);
  Framebuffer fb;
  Screen()
  {
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = width; x < pitch_words; ++x)
        mem[y * pitch_words + x] = padding;
    fb.base = reinterpret_cast<uintptr_t>(mem.data());
    fb.width = width;
    fb.height = height;
    fb.pitch = pitch_words * 4;
    fb.size = pitch_words * 4 * height;
  }
};

// What the screen must show: per cell a character (' ' for none) and whether it is bold,
// drawn here from the font's rows, bit 7 leftmost.
struct Cell
{
  unsigned col, row;
  char c;
  bool bold = false;
};

std::vector<uint32_t> expected(std::vector<Cell> const &cells)
{
  Screen s;
  for (Cell const &cell : cells) {
    unsigned g = cell.c >= 'A' && cell.c <= 'C' ? unsigned(cell.c - 'A') : 2;
    for (unsigned r = 0; r < 4; ++r)
      for (unsigned x = 0; x < 8; ++x)
        s.mem[(cell.row * 4 + r) * pitch_words + cell.col * 8 + x] =
            test_rows[g][r] & (0x80 >> x) ? (cell.bold ? bold : normal) : 0;
  }
  return s.mem;
}

std::string describe_difference(std::vector<uint32_t> const &got, std::vector<uint32_t> const &want,
                                unsigned pitch_words = ::pitch_words)
{
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "first difference at line " + std::to_string(i / pitch_words) + ", pixel "
             + std::to_string(i % pitch_words);
  return "";
}

TEST(Screen_console, Text_lands_in_its_cells_pixel_by_pixel)
{
  struct Case
  {
    const char *name;
    std::string text;
    std::vector<Cell> cells;
  } const cases[] = {
    {"two glyphs side by side", "AB", {{0, 0, 'A'}, {1, 0, 'B'}}},
    {"LF starts the next row", "A\nB", {{0, 0, 'A'}, {0, 1, 'B'}}},
    {"a long line goes on in the next row", "AAAAAAAAAAB",
     {{0, 0, 'A'}, {1, 0, 'A'}, {2, 0, 'A'}, {3, 0, 'A'}, {4, 0, 'A'}, {5, 0, 'A'}, {6, 0, 'A'},
      {7, 0, 'A'}, {8, 0, 'A'}, {9, 0, 'A'}, {0, 1, 'B'}}},
    {"the page wraps: the top row anew, the one below it blank", "A\nB\nC\nB",
     {{0, 0, 'B'}, {0, 2, 'C'}}},
    {"bold and back", "\e[1mA\e[mB\e[0mC\e[1;33mA", {{0, 0, 'A', true}, {1, 0, 'B'}, {2, 0, 'C'}, {3, 0, 'A'}}},
    {"CR: a glyph over an earlier one replaces it whole", "CB\rB", {{0, 0, 'B'}, {1, 0, 'B'}}},
    {"CR: blanks over earlier text leave blank cells", "ABC\r  #", {}},
    {"blanks on a clean row draw nothing", "A  B", {{0, 0, 'A'}, {3, 0, 'B'}}},
    {"a wrapped page's reused row: blanks over what it held", "CCC\nA\nB\n  B",
     {{2, 0, 'B'}, {0, 2, 'B'}}},
    {"TAB to the next multiple of 8", "A\tB", {{0, 0, 'A'}, {8, 0, 'B'}}},
    {"a character the font lacks", "z~\x1f", {{0, 0, 'C'}, {1, 0, 'C'}, {2, 0, 'C'}}},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    Screen_console con;
    ASSERT_TRUE(con.start(s.fb, test_font));
    EXPECT_EQ(cols, con.columns());
    EXPECT_EQ(rows, con.rows());
    con.put(c.text.data(), c.text.size());
    std::vector<uint32_t> want = expected(c.cells);
    EXPECT_TRUE(s.mem == want) << describe_difference(s.mem, want);
  }
}

// A font of 20-row glyphs, the ink of glyph g over g + 1 rows from a different first row on:
// every count of rows a glyph can have, first alone, then each cell drawn over whole by the
// glyph of the opposite end (a cell holding older text gets every row).
TEST(Screen_console, Glyphs_of_every_ink_height_land_row_by_row)
{
  constexpr unsigned h = 20, n = 20, line_words = n * 8 + 8, lines = h + 3;
  uint8_t bits[n][h] = {};
  Font::Ink ink[n];
  for (unsigned g = 0; g < n; ++g) {
    unsigned const first = g * 7 % (h - g);
    for (unsigned r = first; r <= first + g; ++r)
      bits[g][r] = uint8_t(0x81 | (g + r) << 1);
    ink[g] = Font::Ink{uint8_t(first), uint8_t(first + g)};
  }
  Font const tall = {h, 'a', n, 'a', &bits[0][0], ink};
  std::vector<uint32_t> mem(line_words * lines, 0);
  Framebuffer fb;
  fb.base = reinterpret_cast<uintptr_t>(mem.data());
  fb.width = n * 8 + 4;
  fb.height = lines;
  fb.pitch = line_words * 4;
  fb.size = line_words * 4 * lines;
  auto picture = [&](unsigned (*glyph_at)(unsigned)) {
    std::vector<uint32_t> want(mem.size(), 0);
    for (unsigned col = 0; col < n; ++col)
      for (unsigned r = 0; r < h; ++r)
        for (unsigned x = 0; x < 8; ++x)
          want[r * line_words + col * 8 + x] = bits[glyph_at(col)][r] & (0x80 >> x) ? normal : 0;
    return want;
  };
  Screen_console con;
  ASSERT_TRUE(con.start(fb, tall));
  std::string text;
  for (unsigned g = 0; g < n; ++g)
    text += char('a' + g);
  con.put(text.data(), text.size());
  std::vector<uint32_t> want = picture([](unsigned col) { return col; });
  EXPECT_TRUE(mem == want) << "clean cells: " << describe_difference(mem, want, line_words);
  text = "\r" + std::string(text.rbegin(), text.rend());
  con.put(text.data(), text.size());
  want = picture([](unsigned col) { return n - 1 - col; });
  EXPECT_TRUE(mem == want) << "cells drawn over: " << describe_difference(mem, want, line_words);
}

// A row is cleared as far as text reached it when the page comes back to it, and the pixels
// right of that are not written (the firmware's black stays).
TEST(Screen_console, Clearing_a_row_stops_where_its_text_ended)
{
  Screen s;
  Screen_console con;
  ASSERT_TRUE(con.start(s.fb, test_font));
  s.mem[2 * pitch_words + 5 * 8] = 0x123456;   // a pixel of row 0, right of its text
  std::string text = "CC\nA\nA\nB";
  con.put(text.data(), text.size());
  std::vector<uint32_t> want = expected({{0, 0, 'B'}, {0, 2, 'A'}});
  want[2 * pitch_words + 5 * 8] = 0x123456;
  EXPECT_TRUE(s.mem == want) << describe_difference(s.mem, want);
}

TEST(Screen_console, Buffers_it_cannot_draw_on_are_refused)
{
  struct Case
  {
    const char *name;
    void (*spoil)(Framebuffer &);
  } const cases[] = {
    {"no base", [](Framebuffer &f) { f.base = 0; }},
    {"pitch shorter than a line", [](Framebuffer &f) { f.pitch = f.width * 4 - 8; }},
    {"pitch not a multiple of 8", [](Framebuffer &f) { f.pitch += 4; }},
    {"base not 8-byte aligned", [](Framebuffer &f) { f.base += 4; }},
    {"size short of the last line", [](Framebuffer &f) { f.size -= 4; }},
    {"narrower than a glyph", [](Framebuffer &f) { f.width = 7; }},
    {"lower than a glyph", [](Framebuffer &f) { f.height = 3; }},
  };
  for (auto const &c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    c.spoil(s.fb);
    Screen_console con;
    EXPECT_FALSE(con.start(s.fb, test_font));
    EXPECT_FALSE(con.active());
    con.put("A", 1);
    EXPECT_TRUE(s.mem == Screen().mem);
  }
}

} // namespace
