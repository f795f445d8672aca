#pragma once
// A bitmap font as the screen console draws it: glyphs 8 pixels wide, one byte a row (bit 7 the
// leftmost pixel), for a run of consecutive character codes.  The console does not know which
// font it draws; the one the loader carries is made at build time from a console font package
// (tools/font/psf-font.py).
#include <stdint.h>

struct Font
{
  // The first and the last row of a glyph that hold ink; first > last for a blank glyph.
  struct Ink
  {
    uint8_t first, last;
  };
  static constexpr unsigned width = 8;

  unsigned height;              // rows a glyph
  unsigned first_code;          // character code of glyph 0
  unsigned count;               // glyphs
  unsigned replacement;         // code drawn for a character the font has no glyph for
  const uint8_t *rows;          // count * height bytes
  const Ink *ink;               // count entries

  // The glyph index of character c (the replacement's for codes the font lacks).
  unsigned index(unsigned char c) const
  {
    unsigned i = unsigned(c) - first_code;
    return i < count ? i : replacement - first_code;
  }
};

// The loader's font (Terminus 8x16, printable ASCII).
extern const Font console_font;
