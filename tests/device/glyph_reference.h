// The reference pictures of the 7x10 glyphs the device shows, read from
// glyphs_7x10.txt (see the note at its head on how they were made). They
// stand apart from the firmware's font table, so that a damaged glyph in
// the table shows as a picture the tests do not recognise.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace devtest {

inline constexpr int GLYPH_WIDTH = 7;
inline constexpr int GLYPH_HEIGHT = 10;

// Rows from the top, '#' lit, '.' dark.
using Glyph = std::vector<std::string>;

// Every picture of the file by its character. A file that cannot be read
// or holds a malformed picture throws std::runtime_error naming the place.
const std::map<char, Glyph>& reference_glyphs();

// The picture of `c`; throws std::runtime_error when the file has none.
const Glyph& reference_glyph(char c);

}  // namespace devtest
