// Every text the device shows (start-up texts, event names), drawn by the
// firmware on the simulated panel, against the reference pictures of
// glyphs_7x10.txt, glyph by glyph: a damaged glyph in the firmware's font
// table shows here with its place and both pictures.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_up.h"
#include "child_run.h"
#include "devices/ssd1306.h"
#include "glyph_reference.h"
#include "node.h"
#include "screens.h"

namespace devtest {
namespace {

// Every line of text of the device's screens, each once.
std::vector<TextAt> device_texts()
{
    std::vector<TextAt> texts;
    std::set<std::string> seen;
    for (const Screen& s : device_screens()) {
        for (const TextAt& t : s.lines) {
            if (seen.insert(t.text).second) {
                texts.push_back(t);
            }
        }
    }
    return texts;
}

// The panel's cells under `t`, row by row, '#' lit.
std::string cells(const sim::Ssd1306& display, const TextAt& t)
{
    std::string out;
    for (int row = 0; row < GLYPH_HEIGHT; ++row) {
        for (int col = 0; col < GLYPH_WIDTH * int(t.text.size()); ++col) {
            out += display.pixel(t.x + col, t.y + row) ? '#' : '.';
        }
        out += '\n';
    }
    return out;
}

// The firmware draws each text on a cleared screen, as the device does;
// the child records what the panel shows under it.
Outcome drawn_by_the_firmware(const std::vector<TextAt>& texts)
{
    return in_child([&](std::vector<Fact>& facts) {
        sim::Node* node = nullptr;
        sim::NodeConfig config;
        config.boot = [&] {
            board_up();
            for (const TextAt& t : texts) {
                ssd1306_Fill(Black);
                std::string text = t.text;
                ssd1306_wstr(text.data(), uint8_t(t.x), uint8_t(t.y));
                facts.push_back({"panel", 0, cells(node->display(), t)});
            }
        };
        sim::Node n{config};
        node = &n;
        n.run(sim::sec_to_cycles(30));
    });
}

// Character i of a text as `picture` (rows of the whole text) shows it.
Glyph glyph_at(const std::string& picture, std::size_t i)
{
    Glyph g;
    std::istringstream rows(picture);
    std::string row;
    while (std::getline(rows, row)) {
        g.push_back(row.substr(i * GLYPH_WIDTH, GLYPH_WIDTH));
    }
    return g;
}

std::string side_by_side(const Glyph& shown, const Glyph& reference)
{
    std::string out = "panel    reference\n";
    for (int row = 0; row < GLYPH_HEIGHT; ++row) {
        out += shown.at(std::size_t(row)) + "  " + reference.at(std::size_t(row)) + "\n";
    }
    return out;
}

TEST(Glyphs, ReferenceHasEveryCharacterTheDeviceShowsInItsCell)
{
    for (const TextAt& t : device_texts()) {
        for (const char c : t.text) {
            ASSERT_NO_THROW(reference_glyph(c)) << "'" << c << "' of \"" << t.text << "\"";
        }
    }
    // Letters one column in, two blank columns between neighbours.
    for (const auto& [c, glyph] : reference_glyphs()) {
        for (const std::string& row : glyph) {
            EXPECT_EQ(row.front(), '.') << "'" << c << "'";
            EXPECT_EQ(row.back(), '.') << "'" << c << "'";
        }
    }
}

TEST(Glyphs, EveryTextTheDeviceShowsMatchesTheReferencePictures)
{
    const std::vector<TextAt> texts = device_texts();
    const Outcome o = drawn_by_the_firmware(texts);
    ASSERT_EQ(o.error, "");
    const std::vector<std::string> pictures = o.texts("panel");
    ASSERT_EQ(pictures.size(), texts.size());
    for (std::size_t n = 0; n < texts.size(); ++n) {
        const std::string& text = texts[n].text;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const Glyph shown = glyph_at(pictures[n], i);
            EXPECT_EQ(shown, reference_glyph(text[i]))
                << "'" << text[i] << "' of \"" << text << "\"\n" << side_by_side(shown, reference_glyph(text[i]));
        }
    }
}

}  // namespace
}  // namespace devtest
