// Driver of the 128 x 64 OLED on I2C1.
//
// Assumptions: an SSD1306-type controller at 7-bit address 0x3C whose
// display RAM is 132 columns wide, with the panel showing columns 2 to 129
// (so every page is written from column address 2). Each bus transfer is one
// memory write whose "memory address" is the controller's control byte:
// 0x00 before a single command byte, 0x40 before display data. Multi-byte
// commands go out one byte per transfer. Transfer results are not examined:
// the display is a convenience, and nothing in the system stops for it.
#include "ssd1306.h"

#include <cstring>

namespace {

constexpr uint8_t CONTROL_COMMAND = 0x00;
constexpr uint8_t CONTROL_DATA = 0x40;
constexpr uint32_t COMMAND_TIMEOUT_MS = 10;
constexpr uint32_t DATA_TIMEOUT_MS = 100;
constexpr uint32_t PROBE_TRIALS = 5;
constexpr uint32_t PROBE_TIMEOUT_MS = 1000;
// Settling time between the probe and the first command.
constexpr uint32_t SETTLE_LOOPS = 2500;
constexpr uint8_t PAGES = SSD1306_HEIGHT / 8;
// First RAM column the panel shows.
constexpr uint8_t COLUMN_START = 2;

constexpr uint8_t INIT_SEQUENCE[] = {
    0xAE,        // display off
    0x20, 0x10,  // memory addressing mode: page
    0xB0,        // page start address 0
    0xC8,        // COM output scan remapped (row 0 at the top)
    0x00 | (COLUMN_START & 0x0F),  // lower column start address
    0x10 | (COLUMN_START >> 4),    // higher column start address
    0x40,        // display start line 0
    0x81, 0xFF,  // contrast 255
    0xA1,        // segment re-map: column 127 to SEG0
    0xA6,        // normal, not inverted
    0xA8, 0x3F,  // multiplex ratio 64
    0xA4,        // output follows RAM content
    0xD3, 0x00,  // display offset 0
    0xD5, 0xF0,  // clock divide ratio and oscillator frequency
    0xD9, 0x22,  // pre-charge period
    0xDA, 0x12,  // COM pins hardware configuration
    0xDB, 0x20,  // VCOMH deselect level
    0x8D, 0x14,  // charge pump on
    0xAF,        // display on
};

uint8_t SSD1306_Buffer[SSD1306_WIDTH * SSD1306_HEIGHT / 8];
SSD1306_t SSD1306;

void ssd1306_WriteCommand(uint8_t command)
{
    HAL_I2C_Mem_Write(&SSD1306_I2C, SSD1306_I2C_ADDR, CONTROL_COMMAND, I2C_MEMADD_SIZE_8BIT, &command, 1,
                      COMMAND_TIMEOUT_MS);
}

void settle()
{
    // volatile: the compiler must not drop the loop.
    volatile uint32_t count = 0;
    while (count < SETTLE_LOOPS) {
        count = count + 1;
    }
}

// The glyph of `ch`; codes the fonts do not hold show as '?'.
const uint16_t* glyph(char ch, const FontDef& font)
{
    const auto code = static_cast<unsigned char>(ch);
    const bool held = code >= static_cast<unsigned char>(FONT_FIRST_CHAR) &&
                      code <= static_cast<unsigned char>(FONT_LAST_CHAR);
    const unsigned index = (held ? code : static_cast<unsigned char>('?')) - FONT_FIRST_CHAR;
    return font.data + index * font.FontHeight;
}

} // namespace

uint8_t ssd1306_Init()
{
    if (HAL_I2C_IsDeviceReady(&SSD1306_I2C, SSD1306_I2C_ADDR, PROBE_TRIALS, PROBE_TIMEOUT_MS) != HAL_OK) {
        return 8;
    }
    settle();
    for (uint8_t command : INIT_SEQUENCE) {
        ssd1306_WriteCommand(command);
    }
    ssd1306_Fill(Black);
    ssd1306_UpdateScreen();
    SSD1306.CurrentX = 0;
    SSD1306.CurrentY = 0;
    SSD1306.Initialized = 1;
    return 1;
}

void ssd1306_Fill(SSD1306_COLOR color)
{
    std::memset(SSD1306_Buffer, color == Black ? 0x00 : 0xFF, sizeof(SSD1306_Buffer));
}

void ssd1306_UpdateScreen()
{
    for (uint8_t page = 0; page < PAGES; ++page) {
        ssd1306_WriteCommand(static_cast<uint8_t>(0xB0 + page));
        ssd1306_WriteCommand(0x00 | (COLUMN_START & 0x0F));
        ssd1306_WriteCommand(0x10 | (COLUMN_START >> 4));
        HAL_I2C_Mem_Write(&SSD1306_I2C, SSD1306_I2C_ADDR, CONTROL_DATA, I2C_MEMADD_SIZE_8BIT,
                          &SSD1306_Buffer[SSD1306_WIDTH * page], SSD1306_WIDTH, DATA_TIMEOUT_MS);
    }
}

void ssd1306_DrawPixel(uint8_t x, uint8_t y, SSD1306_COLOR color)
{
    if (x >= SSD1306_WIDTH || y >= SSD1306_HEIGHT) {
        return;
    }
    const bool lit = (color == White) != (SSD1306.Inverted != 0);
    uint8_t& cell = SSD1306_Buffer[x + (y / 8) * SSD1306_WIDTH];
    const auto bit = static_cast<uint8_t>(1u << (y % 8));
    cell = lit ? static_cast<uint8_t>(cell | bit) : static_cast<uint8_t>(cell & ~bit);
}

char ssd1306_WriteChar(char ch, FontDef Font, SSD1306_COLOR color)
{
    // A glyph never reaches the last column or the last row.
    if (SSD1306.CurrentX + Font.FontWidth > SSD1306_WIDTH - 1 ||
        SSD1306.CurrentY + Font.FontHeight > SSD1306_HEIGHT - 1) {
        return 0;
    }
    const uint16_t* rows = glyph(ch, Font);
    const SSD1306_COLOR background = color == Black ? White : Black;
    for (unsigned i = 0; i < Font.FontHeight; ++i) {
        for (unsigned j = 0; j < Font.FontWidth; ++j) {
            const bool set = (rows[i] << j) & 0x8000u;
            ssd1306_DrawPixel(static_cast<uint8_t>(SSD1306.CurrentX + j), static_cast<uint8_t>(SSD1306.CurrentY + i),
                              set ? color : background);
        }
    }
    SSD1306.CurrentX = static_cast<uint16_t>(SSD1306.CurrentX + Font.FontWidth);
    return ch;
}

char ssd1306_WriteString(char* str, FontDef Font, SSD1306_COLOR color)
{
    for (; *str != '\0'; ++str) {
        if (ssd1306_WriteChar(*str, Font, color) != *str) {
            return *str;
        }
    }
    return 0;
}

void ssd1306_SetCursor(uint8_t x, uint8_t y)
{
    SSD1306.CurrentX = x;
    SSD1306.CurrentY = y;
}

void ssd1306_wstr(char* str, uint8_t x, uint8_t y)
{
    ssd1306_SetCursor(x, y);
    ssd1306_WriteString(str, Font_7x10, White);
    ssd1306_UpdateScreen();
}
