// The 128 x 64 monochrome OLED (SSD1306-type controller) on I2C1. Drawing
// goes into a frame buffer in RAM; ssd1306_UpdateScreen copies the whole
// buffer to the panel, page by page. Text uses the fixed-size fonts of
// fonts.h. No operation reports a bus error: a missing panel only shows in
// the result of ssd1306_Init.
#pragma once

#include <cstdint>

#include "fonts.h"
#include "main.h"

#define SSD1306_I2C hi2c1

// Bus address as the library takes it: 7-bit address 0x3C shifted left.
inline constexpr uint16_t SSD1306_I2C_ADDR = 0x3C << 1;

inline constexpr uint16_t SSD1306_WIDTH = 128;
inline constexpr uint16_t SSD1306_HEIGHT = 64;

enum SSD1306_COLOR : uint8_t {
    Black = 0x00,  // pixel off
    White = 0x01,  // pixel on
};

struct SSD1306_t {
    uint16_t CurrentX;    // column where the next character starts
    uint16_t CurrentY;    // row of the top of the next character
    uint8_t Inverted;     // nonzero: drawing swaps the two colours
    uint8_t Initialized;  // 1 once ssd1306_Init has completed
};

// Probes the panel and configures it, clears it and homes the cursor.
// Returns 1, or 8 when nothing answers at the panel's address (then nothing
// else is done).
uint8_t ssd1306_Init();
// Sets the whole buffer to `color` (any value but Black lights it); nothing
// is sent.
void ssd1306_Fill(SSD1306_COLOR color);
// Copies the whole buffer to the panel.
void ssd1306_UpdateScreen();
// Sets or clears one pixel of the buffer; pixels off the panel are ignored.
void ssd1306_DrawPixel(uint8_t x, uint8_t y, SSD1306_COLOR color);
// Draws `ch` at the cursor, background included, and moves the cursor right.
// Returns `ch`, or 0 when the glyph would reach column 127 or row 63 (then
// nothing is drawn). Characters the fonts do not hold are drawn as '?'.
char ssd1306_WriteChar(char ch, FontDef Font, SSD1306_COLOR color);
// Draws a zero-terminated string from the cursor, without wrapping. Returns
// 0 when all of it was drawn, else the first character that did not fit
// (it and the rest are dropped).
char ssd1306_WriteString(char* str, FontDef Font, SSD1306_COLOR color);
void ssd1306_SetCursor(uint8_t x, uint8_t y);
// Writes `str` at (x, y) in Font_7x10, White, over what the buffer holds,
// and updates the panel.
void ssd1306_wstr(char* str, uint8_t x, uint8_t y);
