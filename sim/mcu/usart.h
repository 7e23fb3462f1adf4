// USART1, transmit side: a byte written to TDR moves to the shift register
// (TXE set again; one more byte may wait in TDR) and goes out as a frame of
// start bit, data bits (with parity) and stop bits, each BRR kernel clock
// periods long (16x oversampling; 8x decoded too). TC rises when the line
// falls idle. Reception, flow control and the synchronous, LIN, IrDA and
// smartcard modes are not modelled.
//
// The TX line reaches the board's console connector only through PA9 in
// alternate function 7: each frame goes, as the line carries it, to the
// receiver connected there (connect), which decodes it at its own baud rate
// and frame format. With PA9 in another mode or function nothing arrives
// ("pin-function", reported once until the pad is right again).
//
// Rule of the reference manual (Mcu::violations, "config-locked"): BRR, the
// word length (M0, M1), parity (PCE, PS), OVER8 and the stop bits (CR2 STOP)
// can only be written while UE = 0; a change with UE = 1 is ignored.
#pragma once

#include <cstdint>
#include <string>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

// One frame on the TX line: a start bit, the word least significant bit
// first (the data and, when on, the parity bit last), then the stop bits;
// every bit `bit_cycles` CPU cycles long.
struct SerialFrame {
    cycles_t start;
    double bit_cycles;
    uint16_t word;
    unsigned word_bits;       // 7, 8 or 9, with the parity bit
    bool parity;              // the word's last bit is a parity bit
    unsigned stop_half_bits;  // 1 (half a bit), 2, 3 or 4 (two bits)
};

// What listens at the far end of the TX line.
struct SerialReceiver {
    virtual ~SerialReceiver() = default;
    // A frame starts on the line (its whole shape is known from the start).
    virtual void frame(const SerialFrame& frame) = 0;
    // The frame on the line stops short at `at`: the USART was disabled.
    virtual void cut(cycles_t at) = 0;
};

class Usart : public Peripheral, public TimedSource {
public:
    explicit Usart(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;
    cycles_t steady_until(uint32_t offset) override;
    void on_event(cycles_t now) override;

    // The receiver on the TX line; nullptr to disconnect.
    void connect(SerialReceiver* receiver) { receiver_ = receiver; }
    // Every word the transmitter shifted out since reset (data bits only),
    // whether or not a pin carried it: what the firmware told the chip.
    const std::string& transmitted() const { return transmitted_; }

private:
    bool transmitter_on() const;
    bool shifting() const { return frame_end_ != NEVER; }
    uint64_t divider() const;
    cycles_t frame_cycles() const;
    uint32_t read_isr() const;
    void write_cr1(uint32_t value);
    void write_tdr(uint16_t data);
    // Keeps the bits of `reg` that UE locks, reporting a change of them.
    uint32_t locked(const char* name, uint32_t old, uint32_t value, uint32_t bits);
    // Moves a waiting byte into the shift register when the line is free.
    void start_next();
    void send_to_line(cycles_t start);
    void update_request();

    Mcu& mcu_;
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t cr3_ = 0;
    uint32_t brr_ = 0;
    uint32_t gtpr_ = 0;
    uint32_t rtor_ = 0;
    uint16_t tdr_ = 0;
    bool txe_ = true;  // TDR empty
    bool tc_ = true;
    uint16_t shift_ = 0;  // the frame on the line
    cycles_t frame_end_ = NEVER;
    SerialReceiver* receiver_ = nullptr;
    std::string transmitted_;
    std::string reported_pin_;
};

} // namespace sim
