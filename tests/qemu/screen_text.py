"""The screen as text: the test's own reading of the console font (PSF1, from the font package
set-up unpacked) and of QEMU's screendump, cell by cell, and its own model of the loader's
wrapping page, so that a screen can be compared with the serial log line by line.

    font = Font(build)                      # build/font/Lat15-Terminus16.psf.gz
    rows = font.read_screen("screen.ppm")   # one string a text row; "\\x7f" where no glyph fits
    want = page(log_text, len(rows[0]), len(rows))
"""
import gzip
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tools", "screen"))
import ppm_png  # noqa: E402

UNKNOWN = "\x7f"
WIDTH = 8


class Font:
    def __init__(self, build):
        data = gzip.open(os.path.join(build, "font", "Lat15-Terminus16.psf.gz")).read()
        assert data[:2] == b"\x36\x04", "not a PSF1 font"
        mode, self.height = data[2], data[3]
        count = 512 if mode & 1 else 256
        glyphs = [data[4 + i * self.height:4 + (i + 1) * self.height] for i in range(count)]
        # The Unicode table: per glyph its code points up to 0xFFFF (sequences after 0xFFFE).
        unicode_of = {}
        pos, glyph, in_sequence = 4 + count * self.height, 0, False
        while glyph < count and pos + 1 < len(data):
            value = data[pos] | data[pos + 1] << 8
            pos += 2
            if value == 0xFFFF:
                glyph, in_sequence = glyph + 1, False
            elif value == 0xFFFE:
                in_sequence = True
            elif not in_sequence:
                unicode_of.setdefault(value, glyph)
        # Each printable ASCII character by the ink of its cell, rows top to bottom.
        self.by_ink = {}
        for c in range(0x20, 0x7F):
            self.by_ink.setdefault(bytes(glyphs[unicode_of[c]]), chr(c))

    def read_screen(self, ppm):
        return self.read_pixels(*ppm_png.read_ppm(ppm))

    def read_pixels(self, width, height, lines):
        """The text of a screen given as lines of RGB bytes."""
        cols, rows = width // WIDTH, height // self.height
        text = []
        for row in range(rows):
            cells = []
            for col in range(cols):
                ink = bytearray()
                for y in range(row * self.height, (row + 1) * self.height):
                    line = lines[y]
                    bits = 0
                    for x in range(col * WIDTH, (col + 1) * WIDTH):
                        bits = bits << 1 | (line[3 * x:3 * x + 3] != b"\0\0\0")
                    ink.append(bits)
                cells.append(self.by_ink.get(bytes(ink), UNKNOWN))
            text.append("".join(cells).rstrip())
        return text


def page(text, cols, rows):
    """The rows the loader's wrapping page shows after text (LF for a new line, TAB to the next
    multiple of 8, escape sequences drawn as nothing): from the top on; a full row goes on in the next; at the last
    row the page goes on at the top, each row cleared as the text reaches it, and the row below
    it too."""
    text = re.sub(r"\x1b\[[0-9;]*[@-~]", "", text)
    grid = [""] * rows
    row = 0

    def new_line():
        nonlocal row
        row = (row + 1) % rows
        grid[row] = ""
        grid[(row + 1) % rows] = ""

    for ch in text:
        if ch == "\n":
            new_line()
        elif ch == "\r":
            pass   # the log holds none; a CR LF of the serial line is taken as LF
        elif ch == "\t":
            # To the next multiple of 8, over blank cells, at most to the row's end.
            grid[row] += " " * (min(cols, (len(grid[row]) // 8 + 1) * 8) - len(grid[row]))
        else:
            if len(grid[row]) >= cols:
                new_line()
            grid[row] += ch
    return [r.rstrip() for r in grid]
