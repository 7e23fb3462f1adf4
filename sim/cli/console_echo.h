// The device's serial console on the terminal, byte by byte as the USART
// sends it, optionally with the simulated time in front of each line. It
// also notes when the device reported its join, for the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "clock.h"

namespace cli {

class ConsoleEcho {
public:
    // `out` null: nothing is echoed, lines are still followed.
    ConsoleEcho(std::FILE* out, bool with_time, bool flush_each_byte);

    void byte(uint8_t b, sim::cycles_t at);

    // When the first "JOINED" line ended, if one did.
    std::optional<sim::cycles_t> joined_at() const { return joined_at_; }

private:
    void line_ended(sim::cycles_t at);

    std::FILE* out_;
    bool with_time_;
    bool flush_;
    bool at_line_start_ = true;
    std::string line_;
    std::optional<sim::cycles_t> joined_at_;
};

// "[   125.123456] ": the time prefix of a console line.
std::string time_prefix(sim::cycles_t at);

}  // namespace cli
