// The display driver on the simulated board: I2C1 set up as main sets it
// up, the simulated OLED on the bus, and the checks made on what the panel
// shows and on the controller's settings. Also the fonts' tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "devices/ssd1306.h"
#include "fonts.h"
#include "ssd1306.h"

namespace {

// Each test starts with I2C1 set up, the simulated panel attached at its bus address and the reset
// pin pulsed. ssd1306_Init has not run yet, so the tests that draw call it first and assert that
// it returned 1.
class Display : public test::BoardFixture {
protected:
    Display()
    {
        MX_I2C1_Init();
        mcu.i2c1.attach(sim::Ssd1306::ADDRESS, &oled);
        // The reset pulse main gives the panel before its set-up.
        HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_RESET);
        HAL_Delay(1);
        HAL_GPIO_WritePin(RST_OLED_GPIO_Port, RST_OLED_Pin, GPIO_PIN_SET);
    }

    // The panel is detached so the bus keeps no pointer to `oled`. As a member of this class,
    // `oled` is destroyed before the base class's `mcu`.
    ~Display() override { mcu.i2c1.attach(sim::Ssd1306::ADDRESS, nullptr); }

    // Clears the panel, then draws `text` at (x, y) without updating;
    // returns what WriteString returned.
    char draw(std::string text, uint8_t x, uint8_t y)
    {
        // Nothing here clears the buffer, so callers that draw more than once call
        // ssd1306_Fill(Black) between draws. WriteString returns 0 when every character was drawn,
        // otherwise the first character that did not fit.
        ssd1306_SetCursor(x, y);
        const char result = ssd1306_WriteString(text.data(), Font_7x10, White);
        // The panel is read through oled.pixel, so the driver's buffer is sent before any check.
        ssd1306_UpdateScreen();
        return result;
    }

    // The panel cells from (x, y), `width` x `height`, '#' lit, '.' dark.
    std::vector<std::string> panel(int x, int y, int width, int height) const
    {
        // The rows run top to bottom, one string per row. For example, panel(0, 0, 7, 10) gives 10
        // strings of 7 characters.
        std::vector<std::string> rows;
        for (int r = 0; r < height; ++r) {
            std::string row;
            for (int c = 0; c < width; ++c) {
                row += oled.pixel(x + c, y + r) ? '#' : '.';
            }
            rows.push_back(row);
        }
        return rows;
    }

    // The 7x10 glyph of `ch` as the panel should show it.
    static std::vector<std::string> glyph(char ch)
    {
        std::vector<std::string> rows;
        for (int i = 0; i < 10; ++i) {
            // The table starts at code 32, ten rows per glyph. 'A' (65) therefore reads entries
            // 330 to 339.
            const uint16_t bits = Font7x10[(ch - 32) * 10 + i];
            std::string row;
            for (int j = 0; j < 7; ++j) {
                // Bit 15 is the leftmost column and only bits 15 to 9 are read. A row of 0x1000
                // has bit 12 set, so column 3 is lit and the row reads "...#...".
                row += (bits >> (15 - j)) & 1 ? '#' : '.';
            }
            rows.push_back(row);
        }
        return rows;
    }

    // Counting all 128 x 64 pixels shows that nothing was drawn outside the cells the tests check.
    int lit_count() const
    {
        int n = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 128; ++x) {
                n += oled.pixel(x, y) ? 1 : 0;
            }
        }
        return n;
    }

    sim::Ssd1306 oled{mcu};
};

TEST_F(Display, InitConfiguresThePanelAndClearsIt)
{
    // Something on the RAM before: Init must clear what the panel shows.
    oled.start(false);
    for (uint8_t b : {0x40, 0xFF, 0xFF}) {
        oled.write(b);
    }
    oled.stop();

    ASSERT_EQ(ssd1306_Init(), 1);
    EXPECT_TRUE(oled.display_on());
    EXPECT_TRUE(oled.charge_pump_on());
    EXPECT_EQ(oled.contrast(), 255);
    EXPECT_TRUE(oled.segment_remap());
    EXPECT_TRUE(oled.com_scan_reversed());
    EXPECT_FALSE(oled.inverted());
    EXPECT_FALSE(oled.entire_on());
    EXPECT_EQ(oled.multiplex_ratio(), 0x3F);
    EXPECT_EQ(oled.display_offset(), 0);
    EXPECT_EQ(oled.start_line(), 0);
    EXPECT_EQ(oled.clock_setting(), 0xF0);
    EXPECT_EQ(oled.precharge(), 0x22);
    EXPECT_EQ(oled.com_pins(), 0x12);
    EXPECT_EQ(oled.vcomh(), 0x20);
    // The two 0xFF bytes written before Init stay in the first two RAM entries. Yet lit_count
    // below counts no lit pixel, because those entries are not among the pixels that oled.pixel
    // reports.
    EXPECT_EQ(oled.ram()[0], 0xFF) << "columns 0-1 are not written";
    EXPECT_EQ(oled.ram()[2], 0x00);
    EXPECT_EQ(lit_count(), 0);
}

TEST_F(Display, InitWithoutAPanelReturns8)
{
    mcu.i2c1.attach(sim::Ssd1306::ADDRESS, nullptr);
    // With no device at the address, Init returns 8 instead of 1.
    EXPECT_EQ(ssd1306_Init(), 8);
}

TEST_F(Display, CapitalAOnThePanel)
{
    ASSERT_EQ(ssd1306_Init(), 1);
    char text[] = "A";
    // Unlike draw, no UpdateScreen follows, so ssd1306_wstr must itself send the buffer for the
    // check to pass.
    ssd1306_wstr(text, 0, 0);
    const std::vector<std::string> expected = {
        "...#...", "..#.#..", "..#.#..", "..#.#..", "..#.#..",
        ".#####.", ".#...#.", ".#...#.", ".......", ".......",
    };
    EXPECT_EQ(panel(0, 0, 7, 10), expected);
    // The lit cells of the glyph: 1 in the first row, 2 in each of the next four, 5 in the bar and
    // 2 in each of the two legs' rows, so 1 + 8 + 5 + 4 = 18.
    EXPECT_EQ(lit_count(), 18);
}

TEST_F(Display, TextStopsAtTheFirstCharacterThatDoesNotFit)
{
    struct Case {
        const char* what;
        std::string text;
        uint8_t x, y;
        char result;  // of WriteString
        int drawn;    // characters drawn
    };
    // A 7-pixel character fits while x + 7 stays below 128 and y + 10 below 64. At x 120 'A' ends
    // at 127, but 'B' would start at 127. From x 0, eighteen characters take 126 columns, so the
    // 19th, 'S', is refused.
    const Case cases[] = {
        {"x 120 fits", "AB", 120, 0, 'B', 1},
        {"x 121 is refused", "A", 121, 0, 'A', 0},
        {"row 53 fits", "A", 0, 53, 0, 1},
        {"row 54 is refused", "A", 0, 54, 'A', 0},
        {"18 characters a line", "ABCDEFGHIJKLMNOPQRST", 0, 20, 'S', 18},
    };
    ASSERT_EQ(ssd1306_Init(), 1);
    for (const Case& c : cases) {
        // The buffer is cleared between cases because draw does not clear it.
        ssd1306_Fill(Black);
        EXPECT_EQ(draw(c.text, c.x, c.y), c.result) << c.what;
        for (int i = 0; i < c.drawn; ++i) {
            EXPECT_EQ(panel(c.x + 7 * i, c.y, 7, 10), glyph(c.text[i])) << c.what << ", character " << i;
        }
        // The expected count is the '#' cells of the drawn glyphs alone. A refused character that
        // left even part of itself would raise lit_count above it.
        int expected_lit = 0;
        for (int i = 0; i < c.drawn; ++i) {
            for (const std::string& row : glyph(c.text[i])) {
                expected_lit += static_cast<int>(std::count(row.begin(), row.end(), '#'));
            }
        }
        EXPECT_EQ(lit_count(), expected_lit) << c.what << ": nothing else drawn";
    }
}

TEST_F(Display, FillWhiteLightsThePanelAndASpaceClearsItsCell)
{
    ASSERT_EQ(ssd1306_Init(), 1);
    ssd1306_Fill(White);
    ssd1306_UpdateScreen();
    EXPECT_EQ(lit_count(), 128 * 64);

    char space[] = " ";
    // The space's cell is one character right and one line down. Its glyph writes dark pixels over
    // the lit ones, so all 7 x 10 = 70 cells go dark.
    ssd1306_wstr(space, 7, 10);
    EXPECT_EQ(panel(7, 10, 7, 10), std::vector<std::string>(10, "......."));
    EXPECT_EQ(lit_count(), 128 * 64 - 70);
}

TEST_F(Display, CodesOutsideTheFontsShowAsQuestionMarks)
{
    ASSERT_EQ(ssd1306_Init(), 1);
    // The fonts cover the 95 codes from 32 to 126. 127, 1 and 0xE9 all fall outside that range,
    // whether char is signed or not. The result 0 shows that all three were drawn.
    EXPECT_EQ(draw("\x7F\x01\xE9", 0, 0), 0) << "drawn, so the string goes on";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(panel(7 * i, 0, 7, 10), glyph('?')) << i;
    }
}

TEST_F(Display, PelagoF303IsLegible)
{
    ASSERT_EQ(ssd1306_Init(), 1);
    char text[] = "Pelago F303";
    ssd1306_wstr(text, 23, 8);
    const std::string picture = oled.render_text();
    // Rows 8-17: lines 4 to 8 of the text picture, columns 23-99.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (int line = 0; line < 9; ++line) {
        const std::size_t end = picture.find('\n', pos);
        if (line >= 4) {
            lines.push_back(picture.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    const std::vector<std::string> expected = {
        "                        █▀▀▀▄          ▀█                                █▀▀▀▀  ▄▀▀▀▄  ▄▀▀▀▄  ▄▀▀▀▄                             ",
        "                        █   █   ▄▄▄     █     ▄▄▄    ▄▄▄▄   ▄▄▄          █▄▄▄     ▄▄▀  █ ▄▀█    ▄▄▀                             ",
        "                        █▀▀▀   █▄▄▄█    █     ▄▄▄█  █   █  █   █         █          █  █▄▀ █      █                             ",
        "                        █      ▀▄▄▄    ▄█▄   ▀▄▄▄█  ▀▄▄▄█  ▀▄▄▄▀         █      ▀▄▄▄▀  ▀▄▄▄▀  ▀▄▄▄▀                             ",
        "                                                     ▄▄▄▀                                                                       ",
    };
    EXPECT_EQ(lines, expected) << picture;
}

TEST(Fonts, EveryGlyphIsDistinctAndInsideItsWidth)
{
    struct Case {
        const FontDef& font;
        std::size_t entries;
    };
    // Each table holds 95 glyphs of FontHeight rows: 95 x 10 = 950, 95 x 18 = 1710 and 95 x 26 =
    // 2470.
    const Case cases[] = {{Font_7x10, 950}, {Font_11x18, 1710}, {Font_16x26, 2470}};
    for (const Case& c : cases) {
        const int h = c.font.FontHeight;
        ASSERT_EQ(95u * h, c.entries);
        // The mask holds the low 16 - width bits, to the right of the glyph's columns. Width 7
        // gives 0x01FF, width 11 gives 0x001F and width 16 gives 0, so nothing is checked for the
        // widest font.
        const uint16_t unused = static_cast<uint16_t>(0xFFFFu >> c.font.FontWidth);
        std::set<std::vector<uint16_t>> glyphs;
        for (int ch = 0; ch < 95; ++ch) {
            const std::vector<uint16_t> rows(c.font.data + ch * h, c.font.data + (ch + 1) * h);
            for (uint16_t row : rows) {
                EXPECT_EQ(row & unused, 0) << "font " << int(c.font.FontWidth) << ", code " << ch + 32;
            }
            // Equal glyphs collapse in the set, so a size of 95 means no two codes share a glyph.
            glyphs.insert(rows);
        }
        EXPECT_EQ(glyphs.size(), 95u) << "font " << int(c.font.FontWidth);
    }
}

TEST(Fonts, CapitalAOfTheSmallFont)
{
    const std::vector<uint16_t> expected = {0x1000, 0x2800, 0x2800, 0x2800, 0x2800,
                                            0x7C00, 0x4400, 0x4400, 0x0000, 0x0000};
    // 330 = (65 - 32) x 10, the first row of 'A'.
    EXPECT_EQ(std::vector<uint16_t>(Font7x10 + 330, Font7x10 + 340), expected);
}

} // namespace
