#!/usr/bin/env python3
"""Turns a PSF1 console font (gzip, 8 pixels wide) into the screen console's font data: a C++
source defining `console_font` (drivers/screen/font.h) with the glyphs of the printable ASCII
characters, found through the font's Unicode table, one byte a glyph row (bit 7 the leftmost
pixel), and each glyph's first and last row with ink, so that the console skips blank rows.

usage: psf-font.py FONT.psf.gz OUT.cc
"""
import gzip
import os
import sys

PSF1_MAGIC = b"\x36\x04"
PSF1_MODE512 = 0x01
PSF1_MODEHASTAB = 0x02
PSF1_SEPARATOR = 0xFFFF
PSF1_STARTSEQ = 0xFFFE
FIRST, LAST = 0x20, 0x7E
REPLACEMENT = ord("?")


def read_psf1(path):
    """(height, glyph bitmaps, code point -> glyph index) of a PSF1 file."""
    data = gzip.open(path).read()
    if data[:2] != PSF1_MAGIC:
        sys.exit("psf-font: %s is not a PSF1 font" % path)
    mode, height = data[2], data[3]
    count = 512 if mode & PSF1_MODE512 else 256
    glyphs = [data[4 + i * height:4 + (i + 1) * height] for i in range(count)]
    index = {}
    if mode & PSF1_MODEHASTAB:
        pos, glyph = 4 + count * height, 0
        in_sequence = False
        while glyph < count and pos + 1 < len(data):
            value = data[pos] | data[pos + 1] << 8
            pos += 2
            if value == PSF1_SEPARATOR:
                glyph, in_sequence = glyph + 1, False
            elif value == PSF1_STARTSEQ:
                in_sequence = True
            elif not in_sequence:
                index.setdefault(value, glyph)
    else:
        index = {c: c for c in range(count)}
    return height, glyphs, index


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1:]
    height, glyphs, index = read_psf1(src)
    missing = [chr(c) for c in range(FIRST, LAST + 1) if c not in index]
    if missing:
        sys.exit("psf-font: %s has no glyph for %r" % (src, "".join(missing)))
    rows, ink = [], []
    for c in range(FIRST, LAST + 1):
        g = glyphs[index[c]]
        rows.append(", ".join("0x%02x" % b for b in g))
        lit = [r for r in range(height) if g[r]]
        # A glyph without ink (the blank) gets first > last: no row is drawn.
        ink.append("{%d, %d}" % ((lit[0], lit[-1]) if lit else (1, 0)))
    name = os.path.basename(src)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out + ".tmp", "w") as f:
        f.write("// Made by tools/font/psf-font.py from %s (Terminus Font, SIL Open Font License\n"
                "// 1.1: copyright.fonts beside the font in the build).  Do not edit.\n" % name)
        f.write('#include "font.h"\n\nnamespace {\n\n')
        f.write("const uint8_t glyph_rows[][%d] = {\n" % height)
        for c, r in zip(range(FIRST, LAST + 1), rows):
            f.write("  {%s},  // %r\n" % (r, chr(c)))
        f.write("};\n\nconst Font::Ink ink_rows[] = {\n")
        for i in range(0, len(ink), 8):
            f.write("  " + ", ".join(ink[i:i + 8]) + ",\n")
        f.write("};\n\n} // namespace\n\n")
        f.write("const Font console_font = {%d, 0x%02x, %d, 0x%02x, &glyph_rows[0][0], ink_rows};\n"
                % (height, FIRST, LAST - FIRST + 1, REPLACEMENT))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
