// USART1, transmit side: a byte written to TDR moves to the shift register
// (TXE set again; one more byte may wait in TDR) and goes out as a frame of
// start bit, data bits (with parity) and stop bits, each BRR kernel clock
// periods long (16x oversampling; 8x decoded too). When its frame ends the
// byte reaches the sink; TC rises when the line falls idle. Reception,
// flow control and the synchronous, LIN, IrDA and smartcard modes are not
// modelled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

class Usart : public Peripheral, public TimedSource {
public:
    explicit Usart(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;
    cycles_t steady_until(uint32_t offset) override;
    void on_event(cycles_t now) override;

    // Receives every byte sent, at the end of its frame.
    void set_sink(std::function<void(uint8_t byte, cycles_t at)> sink) { sink_ = std::move(sink); }
    // Everything sent since reset.
    const std::string& transmitted() const { return transmitted_; }

private:
    bool transmitter_on() const;
    bool shifting() const { return frame_end_ != NEVER; }
    cycles_t frame_cycles() const;
    uint32_t read_isr() const;
    void write_cr1(uint32_t value);
    void write_tdr(uint16_t data);
    // Moves a waiting byte into the shift register when the line is free.
    void start_next();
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
    std::function<void(uint8_t, cycles_t)> sink_;
    std::string transmitted_;
};

} // namespace sim
