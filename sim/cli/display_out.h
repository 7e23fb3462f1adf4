// The OLED as the user sees it: at each change of the panel, either the
// text rendering in a frame with the simulated time, or a numbered PNG in a
// directory, or nothing.
#pragma once

#include <cstdio>
#include <string>

#include "clock.h"
#include "options.h"

namespace sim {
class Ssd1306;
}

namespace cli {

class DisplayOut {
public:
    // `out`: where the text goes (ascii); `dir`: where the pictures go (png).
    DisplayOut(OledMode mode, std::FILE* out, std::string dir);

    void changed(const sim::Ssd1306& panel, sim::cycles_t at);

    int pictures() const { return count_; }
    // The first failure to write a picture, empty if none.
    const std::string& error() const { return error_; }

private:
    OledMode mode_;
    std::FILE* out_;
    std::string dir_;
    int count_ = 0;
    std::string error_;
};

// The panel's text rendering in a frame whose top edge carries the time; a
// dark panel is one line.
std::string framed(const std::string& rendering, sim::cycles_t at);

// The name of the n-th picture (from 1) in `dir`.
std::string picture_path(const std::string& dir, int n);

}  // namespace cli
