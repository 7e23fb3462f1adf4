// I2C1 (the F3's v2 peripheral) as a bus master: START with NBYTES, RELOAD
// and AUTOEND in CR2, the address phase, data bytes one by one with the
// TXIS/RXNE handshake, TCR and TC between chunks, STOP, and the flags the
// library polls. Bit time from TIMINGR: (PRESC+1) x (SCLL+1 + SCLH+1)
// kernel clock periods. The bus is held (clock stretching) while software
// owes a byte, a read or a new NBYTES. A device that does not acknowledge
// its address, or no device at all, ends the transfer with NACKF and an
// automatic STOP. Slave mode, 10-bit addresses, SMBus and timeouts are not
// modelled.
//
// The bus to the display: SCL and SDA reach it only through PB6 and PB7 in
// alternate function 4, open drain (a push-pull pad would hold SDA high
// against the device's acknowledge). A device that declares a fastest clock
// (max_scl_hz) does not follow a faster SCL: the transfer is lost, as if
// nobody answered ("i2c-speed"). The SCL period is reckoned as RM0316 gives
// it: (SCLL+1 + SCLH+1) x (PRESC+1) kernel clock periods, plus at each of
// the two edges the synchronisation (3 kernel periods, with which the
// manual's timing examples come out at their nominal frequency) and the
// digital filter (DNF periods); the analog filter and the bus's rise time
// only slow it further.
//
// Rules of the reference manual (Mcu::violations): TIMINGR is configured
// while PE = 0 (a write with PE = 1 is reported, "config-locked"; its
// effect is undefined on the chip, the model applies it); ANFOFF, DNF and
// NOSTRETCH can only be programmed while PE = 0 (a change with PE = 1 is
// ignored and reported); a transfer with a pad of the wiring in another
// mode, function or output type is reported ("pin-function").
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

// A device on the I2C bus, addressed by its 7-bit address. start() and
// write() return whether it acknowledges; read() gives the next byte it
// sends; stop() ends its transaction (a STOP, or a repeated START to
// another device).
struct I2cDevice {
    virtual ~I2cDevice() = default;
    virtual bool start(bool read) = 0;
    virtual bool write(uint8_t byte) = 0;
    virtual uint8_t read() = 0;
    virtual void stop() = 0;
    // The fastest SCL the device follows.
    virtual uint32_t max_scl_hz() const { return UINT32_MAX; }
};

class I2cMaster : public Peripheral, public TimedSource {
public:
    explicit I2cMaster(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;
    cycles_t steady_until(uint32_t offset) override;
    void on_event(cycles_t now) override;

    void attach(uint8_t address7, I2cDevice* device);

private:
    enum class State {
        idle,
        address,     // START and address byte on the bus
        writing,     // a data byte going out
        reading,     // a data byte coming in
        need_txdr,   // TXIS: waiting for TXDR
        need_rxdr,   // a byte in, waiting for RXDR to be read
        need_reload, // TCR: waiting for a new NBYTES
        need_end,    // TC: waiting for START or STOP
        stopping,    // STOP on the bus
    };

    void write_cr1(uint32_t value);
    void write_cr2(uint32_t value);
    void write_txdr(uint8_t byte);
    uint8_t read_rxdr();
    uint32_t read_isr() const;

    void begin_transfer();
    void begin_stop();
    void after_bits(uint32_t bits);
    void address_done();
    void write_done();
    void read_done();
    void stop_done();
    void next_write();
    void deliver(uint8_t byte);
    void chunk_end();
    // True when a STOP asked for by software is now sent instead.
    bool stop_if_requested();
    void reset_state();
    void update_requests();
    // Whether the device addressed can see this transfer: the pads carry the
    // bus and SCL is within what it follows. Reports what stops it.
    bool reaches(const I2cDevice& device);
    bool pins_carry();
    uint32_t scl_hz() const;

    Mcu& mcu_;
    std::map<uint8_t, I2cDevice*> devices_;
    State state_ = State::idle;
    I2cDevice* device_ = nullptr;  // the device addressed in this transfer
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t oar1_ = 0;
    uint32_t oar2_ = 0;
    uint32_t timingr_ = 0;
    uint32_t timeoutr_ = 0;
    uint32_t nbytes_ = 0;
    uint32_t count_ = 0;  // bytes done of this NBYTES chunk
    bool stop_requested_ = false;
    uint8_t txdr_ = 0;
    uint8_t shifting_ = 0;
    uint8_t rxdr_ = 0;
    uint8_t received_ = 0;  // a byte in, held while RXDR is full
    bool txe_ = true;
    bool txis_ = false;
    bool rxne_ = false;
    bool nackf_ = false;
    bool stopf_ = false;
    bool tc_ = false;
    bool tcr_ = false;
    bool busy_ = false;
    // What was last reported, so a fault is told once, not every transfer.
    std::string reported_pins_;
    uint64_t reported_speed_ = UINT64_MAX;  // the TIMINGR of the last "i2c-speed"
};

} // namespace sim
