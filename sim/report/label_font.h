// The profile's labels: a 5 x 7 pixel font of printable ASCII drawn for this
// program (lower-case descenders take an eighth row), on a 6 x 9 cell.
// Characters outside it show as '?'.
#pragma once

#include <string_view>

#include "raster.h"

namespace report {

inline constexpr int GLYPH_WIDTH = 5;
inline constexpr int GLYPH_ROWS = 8;
inline constexpr int CHAR_ADVANCE = 6;
inline constexpr int LINE_HEIGHT = 9;

// Pixel `row` (0 top, 7 the descender row) of `ch`: bit 4 is the leftmost
// column.
unsigned glyph_row(char ch, int row);

// Draws `text` with its top left corner at (x, y), each font pixel a
// `scale` x `scale` square.
void draw_text(Raster& r, int x, int y, std::string_view text, Rgb color, int scale = 1);
int text_width(std::string_view text, int scale = 1);

}  // namespace report
