#!/usr/bin/env python3
"""Writes Src/fonts.cpp: the display's three bitmap fonts.

One hand-drawn set of glyphs, 5 pixels wide and 10 rows tall (capitals and
digits on rows 0-7, lower case x-height on rows 3-7, descenders on rows
8-9), is the 7x10 font as drawn, placed one column in from the left so
that neighbouring characters keep two blank columns between them. The
11x18 and 16x26 fonts are the same glyphs scaled: each source column
becomes 2 (or 3) columns, each source row a band of rows whose heights add
up to the font height, and the staircase of diagonal strokes is filled in
so that large glyphs do not look ragged.

Table layout: 95 characters (codes 32 to 126) in code order, FontHeight
entries each, one 16-bit entry per pixel row, bit 15 the leftmost pixel.

Run from the repository root: python3 tools/gen_fonts.py
To look at a text in one font: python3 tools/gen_fonts.py --show 16x26 "Pelago"
"""
import pathlib
import sys

WIDTH = 5
ROWS = 10

# Each glyph: rows from the top, '#' lit, '.' dark; missing rows at the
# bottom are dark. A row written as "r<n>:" starts at row n instead of
# after the previous one.
GLYPHS = {
    ' ': "",
    '!': "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#..",
    '"': ".#.#. .#.#. .#.#.",
    '#': ".#.#. .#.#. ##### .#.#. .#.#. ##### .#.#. .#.#.",
    '$': "..#.. .#### #.#.. .###. ..#.# ..#.# ####. ..#..",
    '%': "##... ##..# ...#. ..#.. ..#.. .#... #..## ...##",
    '&': ".##.. #..#. #..#. .##.. #.#.# #..#. #..#. .##.#",
    "'": "..#.. ..#.. ..#..",
    '(': "...#. ..#.. .#... .#... .#... .#... ..#.. ...#.",
    ')': ".#... ..#.. ...#. ...#. ...#. ...#. ..#.. .#...",
    '*': "r2: ..#.. #.#.# .###. #.#.# ..#..",
    '+': "r2: ..#.. ..#.. ##### ..#.. ..#..",
    ',': "r6: .##.. ..#.. .#...",
    '-': "r4: #####",
    '.': "r6: .##.. .##..",
    '/': "....# ...#. ...#. ..#.. ..#.. .#... .#... #....",
    '0': ".###. #...# #..## #.#.# #.#.# ##..# #...# .###.",
    '1': "..#.. .##.. #.#.. ..#.. ..#.. ..#.. ..#.. #####",
    '2': ".###. #...# ....# ...#. ..#.. .#... #.... #####",
    '3': ".###. #...# ....# ..##. ....# ....# #...# .###.",
    '4': "...#. ..##. .#.#. #..#. ##### ...#. ...#. ...#.",
    '5': "##### #.... #.... ####. ....# ....# #...# .###.",
    '6': "..##. .#... #.... ####. #...# #...# #...# .###.",
    '7': "##### ....# ...#. ...#. ..#.. ..#.. .#... .#...",
    '8': ".###. #...# #...# .###. #...# #...# #...# .###.",
    '9': ".###. #...# #...# #...# .#### ....# ...#. .##..",
    ':': "r2: .##.. .##.. ..... ..... .##.. .##..",
    ';': "r2: .##.. .##.. ..... ..... .##.. ..#.. .#...",
    '<': "r1: ....# ...#. ..#.. .#... ..#.. ...#. ....#",
    '=': "r3: ##### ..... #####",
    '>': "r1: #.... .#... ..#.. ...#. ..#.. .#... #....",
    '?': ".###. #...# ....# ...#. ..#.. ..#.. ..... ..#..",
    '@': ".###. #...# #.### #.#.# #.### #.... #.... .####",
    'A': "..#.. .#.#. .#.#. .#.#. .#.#. ##### #...# #...#",
    'B': "####. #...# #...# ####. #...# #...# #...# ####.",
    'C': ".###. #...# #.... #.... #.... #.... #...# .###.",
    'D': "###.. #..#. #...# #...# #...# #...# #..#. ###..",
    'E': "##### #.... #.... ####. #.... #.... #.... #####",
    'F': "##### #.... #.... ####. #.... #.... #.... #....",
    'G': ".###. #...# #.... #.... #.### #...# #...# .####",
    'H': "#...# #...# #...# ##### #...# #...# #...# #...#",
    'I': ".###. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    'J': "..### ...#. ...#. ...#. ...#. ...#. #..#. .##..",
    'K': "#...# #..#. #.#.. ##... #.#.. #..#. #...# #...#",
    'L': "#.... #.... #.... #.... #.... #.... #.... #####",
    'M': "#...# ##.## #.#.# #.#.# #...# #...# #...# #...#",
    'N': "#...# ##..# ##..# #.#.# #.#.# #..## #..## #...#",
    'O': ".###. #...# #...# #...# #...# #...# #...# .###.",
    'P': "####. #...# #...# #...# ####. #.... #.... #....",
    'Q': ".###. #...# #...# #...# #...# #.#.# #..#. .##.#",
    'R': "####. #...# #...# #...# ####. #.#.. #..#. #...#",
    'S': ".###. #...# #.... .###. ....# ....# #...# .###.",
    'T': "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",
    'U': "#...# #...# #...# #...# #...# #...# #...# .###.",
    'V': "#...# #...# #...# #...# #...# .#.#. .#.#. ..#..",
    'W': "#...# #...# #...# #...# #.#.# #.#.# ##.## #...#",
    'X': "#...# #...# .#.#. ..#.. ..#.. .#.#. #...# #...#",
    'Y': "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#.. ..#..",
    'Z': "##### ....# ...#. ..#.. ..#.. .#... #.... #####",
    '[': ".###. .#... .#... .#... .#... .#... .#... .###.",
    '\\': "#.... .#... .#... ..#.. ..#.. ...#. ...#. ....#",
    ']': ".###. ...#. ...#. ...#. ...#. ...#. ...#. .###.",
    '^': "..#.. .#.#. #...#",
    '_': "r9: #####",
    '`': ".#... ..#..",
    'a': "r3: .###. ....# .#### #...# .####",
    'b': "#.... #.... #.... ####. #...# #...# #...# ####.",
    'c': "r3: .###. #...# #.... #...# .###.",
    'd': "....# ....# ....# .#### #...# #...# #...# .####",
    'e': "r3: .###. #...# ##### #.... .###.",
    'f': "..##. .#... .#... ####. .#... .#... .#... .#...",
    'g': "r3: .#### #...# #...# #...# .#### ....# .###.",
    'h': "#.... #.... #.... ####. #...# #...# #...# #...#",
    'i': "r1: ..#.. ..... .##.. ..#.. ..#.. ..#.. .###.",
    'j': "r1: ...#. ..... ..##. ...#. ...#. ...#. ...#. #..#. .##..",
    'k': "#.... #.... #.... #..#. #.#.. ##... #.#.. #..#.",
    'l': ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    'm': "r3: ##.#. #.#.# #.#.# #.#.# #.#.#",
    'n': "r3: ####. #...# #...# #...# #...#",
    'o': "r3: .###. #...# #...# #...# .###.",
    'p': "r3: ####. #...# #...# #...# ####. #.... #....",
    'q': "r3: .#### #...# #...# #...# .#### ....# ....#",
    'r': "r3: #.##. ##..# #.... #.... #....",
    's': "r3: .#### #.... .###. ....# ####.",
    't': "r1: .#... .#... ####. .#... .#... .#... ..##.",
    'u': "r3: #...# #...# #...# #...# .####",
    'v': "r3: #...# #...# .#.#. .#.#. ..#..",
    'w': "r3: #...# #...# #.#.# #.#.# .#.#.",
    'x': "r3: #...# .#.#. ..#.. .#.#. #...#",
    'y': "r3: #...# #...# #...# #...# .#### ....# .###.",
    'z': "r3: ##### ...#. ..#.. .#... #####",
    '{': "...## ..#.. ..#.. .#... .#... ..#.. ..#.. ...##",
    '|': "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#..",
    '}': "##... ..#.. ..#.. ...#. ...#. ..#.. ..#.. ##...",
    '~': "r3: .#... #.#.# ...#.",
}


def parse(ch, text):
    """The glyph as ROWS lists of WIDTH booleans."""
    grid = [[False] * WIDTH for _ in range(ROWS)]
    row = 0
    for token in text.split():
        if token.startswith('r') and token.endswith(':'):
            row = int(token[1:-1])
            continue
        if len(token) != WIDTH or set(token) - set('#.'):
            sys.exit(f"glyph {ch!r}: bad row {token!r}")
        if row >= ROWS:
            sys.exit(f"glyph {ch!r}: more than {ROWS} rows")
        grid[row] = [c == '#' for c in token]
        row += 1
    return grid


def scale(grid, col_scale, row_bands):
    """Each source column becomes `col_scale` columns, source row r a band
    of row_bands[r] rows. Diagonal steps between two source pixels are
    bridged with a staircase inside the two empty cells they share."""
    heights = row_bands
    tops = [sum(heights[:r]) for r in range(ROWS)]
    total = sum(heights)
    out = [[False] * (WIDTH * col_scale) for _ in range(total)]

    def fill(r, c, pred=lambda dy, dx: True):
        for dy in range(heights[r]):
            for dx in range(col_scale):
                if pred(dy, dx):
                    out[tops[r] + dy][c * col_scale + dx] = True

    for r in range(ROWS):
        for c in range(WIDTH):
            if grid[r][c]:
                fill(r, c)
    # Bridge diagonal steps: where two lit cells touch only at a corner,
    # light the triangle of each of the two dark cells that lies along the
    # line between them (pixel centres strictly on the stroke's side).
    def below(r, dy, dx):  # under the cell's falling diagonal
        return (2 * dx + 1) * heights[r] < (2 * dy + 1) * col_scale

    def above(r, dy, dx):  # over the cell's falling diagonal
        return (2 * dx + 1) * heights[r] > (2 * dy + 1) * col_scale

    def mirror(test, r):
        return lambda dy, dx: test(r, dy, col_scale - 1 - dx)

    for r in range(ROWS - 1):
        for c in range(WIDTH - 1):
            a, b = grid[r][c], grid[r][c + 1]
            d, e = grid[r + 1][c], grid[r + 1][c + 1]
            if a and e and not b and not d:
                fill(r, c + 1, lambda dy, dx, r=r: below(r, dy, dx))
                fill(r + 1, c, lambda dy, dx, r=r: above(r + 1, dy, dx))
            elif b and d and not a and not e:
                fill(r, c, mirror(below, r))
                fill(r + 1, c + 1, mirror(above, r + 1))
    return out


def entries(grid, x_offset):
    """One 16-bit entry per row, bit 15 the leftmost column."""
    words = []
    for row in grid:
        word = 0
        for x, lit in enumerate(row):
            if lit:
                word |= 1 << (15 - x_offset - x)
        words.append(word)
    return words


FONTS = [
    # name, table, width, height, column scale, height of each source row
    ('Font_7x10', 'Font7x10', 7, 10, 1, [1] * 10),
    ('Font_11x18', 'Font11x18', 11, 18, 2, [2] * 8 + [1, 1]),
    ('Font_16x26', 'Font16x26', 16, 26, 3, [3] * 8 + [1, 1]),
]


def glyph_rows(ch, width, col_scale, bands):
    grid = parse(ch, GLYPHS[ch])
    big = grid if col_scale == 1 else scale(grid, col_scale, bands)
    # One blank column on the left for the small font (two between
    # characters); the scaled ones start at column 0 and keep the rest.
    x_offset = 1 if col_scale == 1 else 0
    assert x_offset + WIDTH * col_scale <= width
    return entries(big, x_offset)


def table(name, width, height, col_scale, bands):
    lines = [f"const uint16_t {name}[{95 * height}] = {{"]
    for code in range(32, 127):
        ch = chr(code)
        words = glyph_rows(ch, width, col_scale, bands)
        assert len(words) == height
        # A backslash ending a line comment would swallow the next line.
        shown = {' ': 'space', '\\': 'backslash'}.get(ch, ch)
        lines.append(f"    // {code} {shown}")
        for i in range(0, len(words), 10):
            chunk = ", ".join(f"0x{w:04X}" for w in words[i:i + 10])
            lines.append(f"    {chunk},")
    lines.append("};")
    return "\n".join(lines)


def show(font, text):
    """Prints `text` in one of the fonts, for checking glyphs by eye."""
    for name, _, width, height, col_scale, bands in FONTS:
        if name.endswith(font):
            rows = [""] * height
            for ch in text:
                words = glyph_rows(ch, width, col_scale, bands)
                for i, w in enumerate(words):
                    rows[i] += "".join("#" if w >> (15 - x) & 1 else "." for x in range(width))
            print("\n".join(rows))
            return
    sys.exit(f"no font {font}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--show":
        show(sys.argv[2], sys.argv[3])
        return
    missing = [chr(c) for c in range(32, 127) if chr(c) not in GLYPHS]
    if missing:
        sys.exit(f"glyphs missing: {missing}")
    parts = [
        "// The display's bitmap fonts, characters 32 to 126 in code order:",
        "// FontHeight 16-bit entries per character, one per pixel row from the top,",
        "// bit 15 the leftmost pixel, only the FontWidth highest bits used.",
        "// Generated by tools/gen_fonts.py from one hand-drawn 5 x 10 glyph set; edit",
        "// the glyphs there and run it again rather than editing this file.",
        "#include \"fonts.h\"",
        "",
    ]
    for _, tname, width, height, col_scale, bands in FONTS:
        parts.append(table(tname, width, height, col_scale, bands))
        parts.append("")
    for name, tname, width, height, _, _ in FONTS:
        parts.append(f"FontDef {name} = {{{width}, {height}, {tname}}};")
    parts.append("")
    root = pathlib.Path(__file__).resolve().parent.parent
    (root / "Src" / "fonts.cpp").write_text("\n".join(parts))


if __name__ == "__main__":
    main()
