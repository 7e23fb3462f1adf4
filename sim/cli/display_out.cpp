/*
 * Shows panel changes to the user. changed picks by mode between the framed text rendering on out_
 * and a numbered PNG for each change, counting the pictures and keeping the first write error.
 */
#include "display_out.h"

#include <filesystem>
#include <sstream>
#include <vector>

// The simulated panel; the firmware has a header of the same name.
#include "devices/ssd1306.h"

namespace cli {

namespace {

// Characters on the screen, not bytes: the half blocks take three bytes
// each in UTF-8.
std::size_t columns(const std::string& line)
{
    std::size_t n = 0;
    for (unsigned char c : line) {
        // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a three-byte half block
        // counts once.
        n += (c & 0xC0) != 0x80;
    }
    return n;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline splits at each newline; a final newline adds no empty line.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string repeat(const char* s, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

bool blank(const std::string& rendering)
{
    return rendering.find_first_not_of(" \n") == std::string::npos;
}

}  // namespace

std::string framed(const std::string& rendering, sim::cycles_t at)
{
    // A dark panel in one line rather than 32 empty ones.
    const std::vector<std::string> lines = blank(rendering) ? std::vector<std::string>{"(dark)"} : lines_of(rendering);
    std::size_t width = 0;
    for (const std::string& l : lines) {
        width = std::max(width, columns(l));
    }
    char label[48];
    std::snprintf(label, sizeof label, " OLED t = %.6f s ", double(at) / double(sim::CPU_HZ));
    const std::size_t label_len = std::string(label).size();
    // Keeps the top edge's dash count, width - label_len - 1, at least 1.
    width = std::max(width, label_len + 2);

    // The top edge is 1 + 1 + label_len + (width - label_len - 1) + 1 = width + 2 characters,
    // matching each body line's "|" + width + "|".
    std::string out = "+-" + std::string(label) + repeat("-", width - label_len - 1) + "+\n";
    for (const std::string& l : lines) {
        out += "|" + l + repeat(" ", width - columns(l)) + "|\n";
    }
    out += "+" + repeat("-", width) + "+\n";
    return out;
}

std::string picture_path(const std::string& dir, int n)
{
    char name[32];
    // n = 1 gives "oled-00001.png".
    std::snprintf(name, sizeof name, "oled-%05d.png", n);
    return (std::filesystem::path(dir) / name).string();
}

DisplayOut::DisplayOut(OledMode mode, std::FILE* out, std::string dir)
    : mode_(mode), out_(out), dir_(std::move(dir))
{
}

void DisplayOut::changed(const sim::Ssd1306& panel, sim::cycles_t at)
{
    switch (mode_) {
    case OledMode::None:
        return;
    case OledMode::Ascii:
        if (out_ != nullptr) {
            std::fputs(framed(panel.render_text(), at).c_str(), out_);
        }
        return;
    case OledMode::Png: {
        // The count goes up before writing, so the first picture is number 1 and pictures() counts
        // failed writes too.
        ++count_;
        std::string err;
        // Only the first failure is kept.
        if (!panel.write_png(picture_path(dir_, count_), &err) && error_.empty()) {
            error_ = err;
        }
        return;
    }
    }
}

}  // namespace cli
