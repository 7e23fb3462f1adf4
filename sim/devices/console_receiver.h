// The far end of the board's console: a serial receiver (a USB-serial
// adapter) on PA9, set to 115 200 baud, 8 data bits, no parity, one stop bit.
// It knows nothing of how USART1 is set: it watches the line as the USART
// shapes it (SerialFrame) and decodes it at its own rate, as a UART does:
// a falling edge starts a frame; each of the 10 bits (start, 8 data least
// significant first, stop) is the majority of three samples at 7/16, 8/16
// and 9/16 of the bit; a stop bit read low is a framing error. The byte is
// handed on at the end of its stop bit, framing error or not, so a wrong
// baud rate or frame format shows as garbled text, never as the right one.
//
// Reported to Mcu::violations (model "CONSOLE"): each framing error
// ("serial-framing"), and a line whose frames the receiver is not set for
// ("serial-format": another word length or parity, under one stop bit, or a
// bit rate more than 3.75 % off, the tolerance RM0316 gives for a receiver
// sampling 16 times a bit), once per frame format.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "usart.h"

namespace sim {

class Mcu;

class ConsoleReceiver : public SerialReceiver, public TimedSource {
public:
    static constexpr uint32_t BAUD = 115'200;

    // Connects itself to USART1's line, and lets go when it goes away.
    explicit ConsoleReceiver(Mcu& mcu);
    ~ConsoleReceiver() override;
    ConsoleReceiver(const ConsoleReceiver&) = delete;
    ConsoleReceiver& operator=(const ConsoleReceiver&) = delete;

    void frame(const SerialFrame& frame) override;
    void cut(cycles_t at) override;
    void on_event(cycles_t now) override;

    // Everything received, garbled bytes included.
    const std::string& text() const { return text_; }
    uint64_t framing_errors() const { return framing_errors_; }
    // Called with each byte at the end of its stop bit.
    void on_byte(std::function<void(uint8_t byte, cycles_t at)> sink) { sink_ = std::move(sink); }

private:
    // The line as the frames shape it: levels of half bits from `start`.
    struct Shape {
        double start;
        double half;
        std::vector<bool> halves;
        double end() const { return start + half * static_cast<double>(halves.size()); }
    };

    bool level_at(double t) const;
    // The first falling edge of the line at or after `from`, or a negative
    // number when the frames known so far have none.
    double falling_edge(double from) const;
    // Waits for the end of the byte that starts at the next falling edge.
    void look_for_start();
    void receive(double edge);
    // A frame in exactly the receiver's own format and rate, starting while
    // it waits for a start bit, samples to its own word: it is taken whole
    // without sampling (the same result, at a fraction of the cost).
    bool takes_whole(const SerialFrame& frame) const;
    void add_shape(const SerialFrame& frame);
    void deliver(uint8_t byte);
    void check_format(const SerialFrame& frame);

    Mcu& mcu_;
    const double bit_;  // one bit of the receiver, in CPU cycles
    std::deque<Shape> line_;
    double search_from_ = 0;
    double edge_ = -1;  // start of the byte being received; negative: none
    std::optional<SerialFrame> whole_;  // its frame, when taken whole
    std::string text_;
    uint64_t framing_errors_ = 0;
    std::function<void(uint8_t, cycles_t)> sink_;
    std::string reported_format_;
};

} // namespace sim
