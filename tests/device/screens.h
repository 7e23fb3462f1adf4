// The pictures the device is expected to show, drawn here from the
// reference glyphs (glyph_reference.h), not from the firmware's font table,
// and the panel's picture as the simulated display shows it, so that a test
// can tell which text is on screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Ssd1306;
}

namespace devtest {

struct TextAt {
    std::string text;
    int x;
    int y;
};

// A named screen: these lines of text, white on black, nothing else.
struct Screen {
    std::string name;
    std::vector<TextAt> lines;
};

// 128 x 64 pixels, row by row; true is lit.
using Picture = std::vector<bool>;

Picture draw(const std::vector<TextAt>& lines);
Picture snapshot(const sim::Ssd1306& display);
// Name of the screen `picture` shows, "" if none of them.
std::string recognise(const Picture& picture, const std::vector<Screen>& screens);

// The start-up screens and one per event name, and the blank one.
std::vector<Screen> device_screens();

}  // namespace devtest
