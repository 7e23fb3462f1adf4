/*
 * Decodes what USART1 puts on the console line as a separate UART would, at its own bit time. A
 * SerialFrame that matches the receiver exactly and arrives while it is idle is taken whole. Any
 * other frame is drawn into line_ as half-bit levels that receive() samples later. edge_ marks the
 * start bit of the byte in progress, and search_from_ marks where the next start bit may begin.
 * The clock event fires ten bits after edge_: on_event delivers or samples the byte, and
 * look_for_start schedules the next one, while cut() trims the drawn line where sending stopped.
 */
#include "console_receiver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mcu.h"

namespace sim {

namespace {

constexpr unsigned DATA_BITS = 8;
constexpr unsigned FRAME_BITS = DATA_BITS + 2;  // with the start and stop bits
// Where in a bit the receiver samples, in sixteenths.
constexpr int SAMPLES[3] = {7, 8, 9};
// Turns sample positions into fractions of a bit: sample 7 of bit k lies (k + 7/16) bits after the
// falling edge.
constexpr double SIXTEENTHS = 16.0;
// RM0316: a receiver sampling 16 times a bit, 8-bit words, one stop bit.
constexpr double BAUD_TOLERANCE = 0.0375;
// The receiver looks for the next start bit from the middle of a stop bit.
constexpr double RESUME_AT = FRAME_BITS - 0.5;

// Any half-bit count outside 1 to 3 reads as "2".
const char* stop_text(unsigned half_bits)
{
    switch (half_bits) {
    case 1:
        return "0.5";
    case 2:
        return "1";
    case 3:
        return "1.5";
    default:
        return "2";
    }
}

} // namespace

// Kept as a double, so a bit time that is not a whole number of cycles is not rounded bit by bit
// across a frame.
ConsoleReceiver::ConsoleReceiver(Mcu& mcu) : mcu_(mcu), bit_(static_cast<double>(CPU_HZ) / BAUD)
{
    mcu_.clock.add(*this);
    mcu_.usart1.connect(this);
}

ConsoleReceiver::~ConsoleReceiver()
{
    mcu_.usart1.connect(nullptr);
    mcu_.clock.remove(*this);
}

void ConsoleReceiver::check_format(const SerialFrame& frame)
{
    // Only a check: a mismatched frame is still decoded. Example: a bit 2 % longer than bit_ gives
    // |1.02 − 1| = 0.02, within 0.0375, so it fits.
    const bool fits = frame.word_bits == DATA_BITS && !frame.parity && frame.stop_half_bits >= 2 &&
                      std::fabs(frame.bit_cycles / bit_ - 1.0) <= BAUD_TOLERANCE;
    // Clearing it means a bad format that returns after a good frame is reported again.
    if (fits) {
        reported_format_.clear();
        return;
    }
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "USART1 sends %u-bit words%s, %s stop bits, %.0f baud; the console reads 8 data bits, no parity, "
                  "1 stop bit at %u baud",
                  frame.word_bits, frame.parity ? " with parity" : "", stop_text(frame.stop_half_bits),
                  static_cast<double>(CPU_HZ) / frame.bit_cycles, static_cast<unsigned>(BAUD));
    // The message text is the key, so the same mismatched format arriving frame after frame is
    // reported once.
    if (reported_format_ != detail) {
        reported_format_ = detail;
        mcu_.violations.report("CONSOLE", "serial-format", detail);
    }
}

bool ConsoleReceiver::takes_whole(const SerialFrame& frame) const
{
    const auto start = static_cast<double>(frame.start);
    // The rate must match exactly, not merely within tolerance, and no drawn frame may overlap
    // this one; otherwise sampling could read something other than the word sent.
    return edge_ < 0 && start >= search_from_ && (line_.empty() || line_.back().end() <= start) &&
           frame.word_bits == DATA_BITS && !frame.parity && frame.stop_half_bits >= 2 && frame.bit_cycles == bit_;
}

void ConsoleReceiver::add_shape(const SerialFrame& frame)
{
    Shape shape{static_cast<double>(frame.start), frame.bit_cycles / 2.0, {}};
    // Two low halves for the start bit, then each data bit least significant first as two halves,
    // then the stop halves: 8N1 gives 2 + 16 + 2 = 20 halves.
    shape.halves.assign(2, false);  // start bit
    for (unsigned i = 0; i < frame.word_bits; ++i) {
        const bool bit = ((frame.word >> i) & 1u) != 0;
        shape.halves.push_back(bit);
        shape.halves.push_back(bit);
    }
    shape.halves.insert(shape.halves.end(), frame.stop_half_bits, true);
    line_.push_back(std::move(shape));
}

void ConsoleReceiver::frame(const SerialFrame& frame)
{
    check_format(frame);
    if (takes_whole(frame)) {
        // edge_ is negative here, so look_for_start found no falling edge in line_ after
        // search_from_, and the older shapes hold no byte still to decode.
        line_.clear();
        whole_ = frame;
        edge_ = static_cast<double>(frame.start);
        mcu_.clock.schedule(*this, static_cast<cycles_t>(std::llround(edge_ + FRAME_BITS * bit_)));
        return;
    }
    add_shape(frame);
    // While a byte is pending, its own event calls look_for_start when that byte ends.
    if (edge_ < 0) {
        look_for_start();
    }
}

void ConsoleReceiver::cut(cycles_t at)
{
    // whole_ is drawn first so the trim below applies to it, and sampling then decides what the
    // shortened frame reads as.
    if (whole_) {
        // The frame taken whole stops short: it is sampled after all.
        add_shape(*whole_);
        whole_.reset();
        edge_ = -1;
    }
    if (line_.empty()) {
        return;
    }
    Shape& last = line_.back();
    // Keeps only the halves wholly before the cut: at 7.3 halves after the start, 7 are kept, and
    // a cut before the start keeps none.
    const double kept = std::floor((static_cast<double>(at) - last.start) / last.half);
    if (kept < static_cast<double>(last.halves.size())) {
        last.halves.resize(static_cast<std::size_t>(std::max(kept, 0.0)));
    }
    // The pending byte is searched for again if it started at or after the cut, since its start
    // bit is no longer on the line.
    if (edge_ < 0 || edge_ >= static_cast<double>(at)) {
        look_for_start();
    }
}

bool ConsoleReceiver::level_at(double t) const
{
    for (const Shape& shape : line_) {
        if (t < shape.start) {
            return true;  // idle between frames
        }
        if (t < shape.end()) {
            // Rounding may put a time just short of the end past the last half.
            const auto half = static_cast<std::size_t>((t - shape.start) / shape.half);
            // Clamped to the last half.
            return shape.halves[std::min(half, shape.halves.size() - 1)];
        }
    }
    return true;
}

double ConsoleReceiver::falling_edge(double from) const
{
    for (const Shape& shape : line_) {
        if (shape.end() <= from || shape.halves.empty()) {
            continue;
        }
        // The line idles high before every frame.
        if (shape.start >= from && !shape.halves[0]) {
            return shape.start;
        }
        for (std::size_t i = 1; i < shape.halves.size(); ++i) {
            const double t = shape.start + shape.half * static_cast<double>(i);
            if (t >= from && shape.halves[i - 1] && !shape.halves[i]) {
                return t;
            }
        }
    }
    return -1;
}

void ConsoleReceiver::look_for_start()
{
    // Shapes ending at or before search_from_ can no longer hold a start bit, so they are dropped.
    while (!line_.empty() && line_.front().end() <= search_from_) {
        line_.pop_front();
    }
    edge_ = falling_edge(search_from_);
    if (edge_ < 0) {
        // NEVER withdraws the earlier event, so nothing fires until a new frame is added.
        mcu_.clock.schedule(*this, NEVER);
        return;
    }
    const double end = edge_ + FRAME_BITS * bit_;
    mcu_.clock.schedule(*this, static_cast<cycles_t>(std::llround(end)));
}

void ConsoleReceiver::receive(double edge)
{
    const auto bit = [&](unsigned k) {
        int ones = 0;
        for (const int sample : SAMPLES) {
            // Majority of three: two or three high samples read as 1.
            ones += level_at(edge + (k + sample / SIXTEENTHS) * bit_) ? 1 : 0;
        }
        return ones >= 2;
    };
    if (bit(0)) {
        return;  // the start bit did not hold: a glitch, no byte
    }
    uint8_t byte = 0;
    for (unsigned i = 0; i < DATA_BITS; ++i) {
        byte = static_cast<uint8_t>(byte | ((bit(1 + i) ? 1u : 0u) << i));
    }
    // Bit 9 is the stop bit; a low one is counted and reported, and the byte is still delivered.
    if (!bit(FRAME_BITS - 1)) {
        ++framing_errors_;
        char detail[64];
        std::snprintf(detail, sizeof detail, "stop bit read low (byte 0x%02X taken as received)", byte);
        mcu_.violations.report("CONSOLE", "serial-framing", detail);
    }
    deliver(byte);
}

void ConsoleReceiver::deliver(uint8_t byte)
{
    text_.push_back(static_cast<char>(byte));
    if (sink_) {
        // The time is the clock's now, which is the end of the stop bit this event was scheduled
        // for.
        sink_(byte, mcu_.clock.now());
    }
}

void ConsoleReceiver::on_event(cycles_t)
{
    const double edge = edge_;
    // The next start bit may begin half a bit before the frame's end: with the edge at 1000 cycles
    // and a 100-cycle bit, the search resumes at 1950.
    search_from_ = edge + RESUME_AT * bit_;
    edge_ = -1;
    if (whole_) {
        // The low eight bits of the word that was taken whole.
        const auto byte = static_cast<uint8_t>(whole_->word);
        whole_.reset();
        deliver(byte);
    } else {
        receive(edge);
    }
    look_for_start();
}

} // namespace sim
