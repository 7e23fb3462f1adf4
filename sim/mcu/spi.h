// SPI1 as a master: frames written to DR go through a 4-byte TX FIFO to the
// shift register; each takes DS+1 SPI clock periods (PCLK2 / 2^(BR+1)),
// during which BSY is set, and ends with what the attached device sends back
// going into the RX FIFO. Frames of up to 8 bits take one FIFO byte, longer
// ones two; a 16-bit access to DR moves two bytes, as the chip packs 8-bit
// data. Chip select is a GPIO pin that the device watches itself. CRC, TI
// mode, slave mode and I2S are not modelled.
//
// The wires to the device: SCK, MISO and MOSI reach the board's radio only
// through PA5, PA6 and PA7 in alternate function 5. Without SCK the device
// sees nothing; without MOSI it reads the pad's level; without MISO, or with
// no device, the master reads the idle line, 0xFF.
//
// The device declares the format it reads (SpiFormat). A frame in another
// one reaches it corrupted, as it would on the board, and is reported
// ("spi-format"): a clock of another mode, or faster than the device takes,
// makes it sample each bit one edge off (the bits shift by one); the other
// bit order reverses them; another frame length makes its bytes straddle
// the master's frames, and its answers reach the master late.
//
// Rules of the reference manual (Mcu::violations): CPOL, CPHA, BR, LSBFIRST
// and DS are not to be changed while SPE is set ("config-locked"; the chip
// leaves the result undefined, the model applies the write); a pad of the
// wiring in another mode or function is reported once per transfer that
// finds it so ("pin-function").
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

// The frames a device can read: SPI mode (CPOL << 1 | CPHA), bit order and
// the fastest clock. Frames are 8 bits: a device exchanges bytes.
struct SpiFormat {
    int mode = 0;
    bool lsb_first = false;
    uint32_t max_sck_hz = UINT32_MAX;
};

// A device on the SPI bus: gets the master's byte and answers with its own,
// one full-duplex byte at a time.
struct SpiDevice {
    virtual ~SpiDevice() = default;
    virtual uint8_t exchange(uint8_t out) = 0;
    virtual SpiFormat format() const { return {}; }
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
    // Frames exchanged since reset.
    uint64_t bytes() const { return bytes_; }

private:
    static constexpr std::size_t FIFO_BYTES = 4;

    bool transmitting() const { return frame_end_ != NEVER; }
    unsigned frame_bits() const;
    uint32_t sck_hz() const;
    cycles_t frame_cycles() const;
    uint32_t read_sr() const;
    uint32_t pop_rx(unsigned size);
    void push_tx(uint32_t value, unsigned size);
    void write_cr1(uint32_t value);
    void write_cr2(uint32_t value);
    void check_lock(uint32_t old_cr1, uint32_t old_cr2);
    // Starts the next frame from the TX FIFO when the master may send.
    void start_next();
    void finish_frame();

    // The frame on the wires: what the device gets and what comes back.
    uint16_t exchange_on_wires(uint16_t out);
    // Reports the pads that do not carry their signal, once until they do.
    void check_pins(bool all_carry);
    int mode() const;
    bool format_fits(const SpiFormat& device) const;
    void report_format(const SpiFormat& device);
    uint16_t exchange_bitwise(uint16_t out, const SpiFormat& device, bool late);
    void restart_bit_stream();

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
    uint16_t shifting_ = 0;      // the frame being sent
    unsigned shifting_bytes_ = 0;
    cycles_t frame_end_ = NEVER;
    uint64_t bytes_ = 0;

    // A frame the device reads in another format goes bit by bit: the bits
    // it has of a byte so far, its answers not yet clocked out, and the last
    // bit left on MOSI.
    uint8_t device_bits_ = 0;
    unsigned device_count_ = 0;
    std::deque<bool> miso_bits_;
    bool mosi_line_ = false;
    // What was last reported, so a fault is told once, not every frame.
    std::string reported_pins_;
    std::string reported_format_;
};

} // namespace sim
