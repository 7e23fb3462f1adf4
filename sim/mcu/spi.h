// SPI1 as a master: frames written to DR go through a 4-byte TX FIFO to the
// shift register; each takes 8 SPI clock periods (PCLK2 / 2^(BR+1)), during
// which BSY is set, and ends with the byte the attached device sends back
// going into the RX FIFO. With no device the input line idles high: 0xFF.
// Chip select is a GPIO pin that the device watches itself. Only 8-bit
// frames are modelled; a 16-bit access to DR packs two frames, as the chip
// does with 8-bit data. CRC, TI mode, slave mode and I2S are not modelled.
#pragma once

#include <cstdint>
#include <deque>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

// A device on the SPI bus: gets the master's byte and answers with its own,
// one full-duplex byte at a time.
struct SpiDevice {
    virtual ~SpiDevice() = default;
    virtual uint8_t exchange(uint8_t out) = 0;
};

class SpiMaster : public Peripheral, public TimedSource {
public:
    explicit SpiMaster(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;
    cycles_t steady_until(uint32_t offset) override;
    void on_event(cycles_t now) override;

    void attach(SpiDevice* device) { device_ = device; }
    // Bytes exchanged since reset.
    uint64_t bytes() const { return bytes_; }

private:
    static constexpr std::size_t FIFO_BYTES = 4;

    bool transmitting() const { return frame_end_ != NEVER; }
    cycles_t frame_cycles() const;
    uint32_t read_sr() const;
    uint32_t pop_rx(unsigned size);
    void push_tx(uint32_t value, unsigned size);
    void write_cr1(uint32_t value);
    // Starts the next frame from the TX FIFO when the master may send.
    void start_next();
    void finish_frame();

    Mcu& mcu_;
    SpiDevice* device_ = nullptr;
    uint32_t cr1_ = 0;
    uint32_t cr2_;
    uint32_t crcpr_;
    uint32_t i2scfgr_ = 0;
    uint32_t i2spr_;
    bool modf_ = false;
    bool ovr_ = false;
    bool dr_read_after_ovr_ = false;
    std::deque<uint8_t> tx_;
    std::deque<uint8_t> rx_;
    uint8_t shifting_ = 0;      // the frame being sent
    cycles_t frame_end_ = NEVER;
    uint64_t bytes_ = 0;
};

} // namespace sim
