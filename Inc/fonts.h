// Fixed-size bitmap fonts for the display. Each table holds the printable
// characters 32 (space) to 126 (~) in code order, FontHeight 16-bit entries
// per character, one per pixel row from the top; bit 15 is the leftmost
// pixel and only the FontWidth highest bits are used.
#pragma once

#include <cstdint>

struct FontDef {
    uint8_t FontWidth;   // glyph width in pixels, at most 16
    uint8_t FontHeight;  // glyph height in pixels
    const uint16_t* data;
};

// First and last character the tables hold.
inline constexpr char FONT_FIRST_CHAR = 32;
inline constexpr char FONT_LAST_CHAR = 126;

extern const uint16_t Font7x10[950];
extern const uint16_t Font11x18[1710];
extern const uint16_t Font16x26[2470];

extern FontDef Font_7x10;
extern FontDef Font_11x18;
extern FontDef Font_16x26;
