/*
 * Echoes each console byte to out_, with the time prefix before the first byte of each line. It
 * also gathers each line's text without carriage returns; at each newline the line is compared
 * with "JOINED", and the first match's time is kept.
 */
#include "console_echo.h"

namespace cli {

namespace {

// debug_event's line for EV_JOINED.
constexpr const char* JOINED_LINE = "JOINED";

}  // namespace

std::string time_prefix(sim::cycles_t at)
{
    char buf[32];
    // Seconds with six decimals, padded to 13 characters.
    std::snprintf(buf, sizeof buf, "[%13.6f] ", double(at) / double(sim::CPU_HZ));
    return buf;
}

ConsoleEcho::ConsoleEcho(std::FILE* out, bool with_time, bool flush_each_byte)
    : out_(out), with_time_(with_time), flush_(flush_each_byte)
{
}

void ConsoleEcho::byte(uint8_t b, sim::cycles_t at)
{
    if (out_ != nullptr) {
        if (with_time_ && at_line_start_) {
            std::fputs(time_prefix(at).c_str(), out_);
        }
        std::fputc(b, out_);
        if (flush_) {
            std::fflush(out_);
        }
    }
    at_line_start_ = b == '\n';
    if (b == '\n') {
        line_ended(at);
    } else if (b != '\r') {
        line_ += char(b);
    }
}

void ConsoleEcho::line_ended(sim::cycles_t at)
{
    if (!joined_at_ && line_ == JOINED_LINE) {
        joined_at_ = at;
    }
    line_.clear();
}

}  // namespace cli
