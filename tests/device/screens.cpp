/*
 * Builds the expected 128x64 panel pictures from the reference glyphs and compares them with the
 * simulated panel to name the screen shown. device_screens lists each screen's text lines, draw
 * renders them, snapshot copies the panel, and recognise returns the first screen whose drawn
 * picture equals the snapshot exactly.
 */
#include "screens.h"

#include "devices/ssd1306.h"
#include "glyph_reference.h"

namespace devtest {

namespace {

constexpr int WIDTH = 128;
constexpr int HEIGHT = 64;

void draw_text(Picture& p, const TextAt& t)
{
    int x = t.x;
    for (const char c : t.text) {
        const Glyph& glyph = reference_glyph(c);
        for (int row = 0; row < GLYPH_HEIGHT; ++row) {
            for (int col = 0; col < GLYPH_WIDTH; ++col) {
                // Row-major index with no bounds check, so a text must fit the panel: at x 23, the
                // 11 characters of the title take 77 columns and end at column 99.
                p[static_cast<std::size_t>((t.y + row) * WIDTH + x + col)] = glyph[row][col] == '#';
            }
        }
        // Glyphs sit edge to edge; the blank outer columns of each glyph are the only gap between
        // letters.
        x += GLYPH_WIDTH;
    }
}

} // namespace

Picture draw(const std::vector<TextAt>& lines)
{
    // All dark, so the "blank" screen, which has no lines, matches a cleared panel.
    Picture p(WIDTH * HEIGHT, false);
    for (const TextAt& t : lines) {
        draw_text(p, t);
    }
    return p;
}

Picture snapshot(const sim::Ssd1306& display)
{
    Picture p(WIDTH * HEIGHT, false);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            p[static_cast<std::size_t>(y * WIDTH + x)] = display.pixel(x, y);
        }
    }
    return p;
}

std::string recognise(const Picture& picture, const std::vector<Screen>& screens)
{
    for (const Screen& s : screens) {
        // Every screen is redrawn on each call, and the first one that matches wins.
        if (draw(s.lines) == picture) {
            return s.name;
        }
    }
    return "";
}

std::vector<Screen> device_screens()
{
    const TextAt title{"Pelago F303", 23, 8};
    std::vector<Screen> screens = {
        {"blank", {}},
        {"Pelago F303", {title}},
        {"Pelago F303 / OLED init pass", {title, {"OLED init pass", 0, 28}}},
    };
    for (const char* status : {"os try init", "LoRa init pass", "Debug init pass"}) {
        screens.push_back({status, {{status, 0, 28}}});
    }
    for (const char* name : {"SCAN_TIMEOUT", "BEACON_FOUND", "BEACON_MISSED", "BEACON_TRACKED", "JOINING", "JOINED",
                             "RFU1", "JOIN_FAILED", "REJOIN_FAILED", "TXCOMPLETE", "LOST_TSYNC", "RESET",
                             "RXCOMPLETE", "LINK_DEAD", "LINK_ALIVE", "SCAN_FOUND", "EV_TXSTART", "EV_UNKNOWN"}) {
        screens.push_back({name, {{name, 0, 28}}});
    }
    return screens;
}

}  // namespace devtest
