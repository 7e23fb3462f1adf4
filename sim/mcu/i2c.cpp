/*
 * Models I2C1 as a bus master run by a state machine in state_. A CR2 write with START calls
 * begin_transfer, and each phase on the wire (address, a data byte, STOP) is a timed event booked
 * by after_bits on the shared clock. on_event finishes the phase through address_done, write_done,
 * read_done or stop_done, which choose the next phase or park in a need_ state. A parked transfer
 * resumes only when software writes TXDR, reads RXDR or writes CR2. update_requests recomputes the
 * event interrupt line after every register write, RXDR read and timed event.
 */
#include "i2c.h"

#include <cstddef>
#include <cstdio>

#include "mcu.h"
#include "pin_route.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t CR1 = offsetof(I2C_TypeDef, CR1);
constexpr uint32_t CR2 = offsetof(I2C_TypeDef, CR2);
constexpr uint32_t OAR1 = offsetof(I2C_TypeDef, OAR1);
constexpr uint32_t OAR2 = offsetof(I2C_TypeDef, OAR2);
constexpr uint32_t TIMINGR = offsetof(I2C_TypeDef, TIMINGR);
constexpr uint32_t TIMEOUTR = offsetof(I2C_TypeDef, TIMEOUTR);
constexpr uint32_t ISR = offsetof(I2C_TypeDef, ISR);
constexpr uint32_t ICR = offsetof(I2C_TypeDef, ICR);
constexpr uint32_t RXDR = offsetof(I2C_TypeDef, RXDR);
constexpr uint32_t TXDR = offsetof(I2C_TypeDef, TXDR);

constexpr uint32_t CR1_BITS = 0x00FFDFFFu;
constexpr uint32_t CR2_BITS = 0x07FFFFFFu;
// Interrupt enables of CR1 besides TXIE.
constexpr uint32_t CR1_RXIE = 1u << 2;
constexpr uint32_t CR1_NACKIE = 1u << 4;
constexpr uint32_t CR1_STOPIE = 1u << 5;
constexpr uint32_t CR1_TCIE = 1u << 6;

// Bits of CR1 that take a write only while PE = 0.
constexpr uint32_t CR1_LOCKED = I2C_CR1_ANFOFF | I2C_CR1_DNF | I2C_CR1_NOSTRETCH;

// Kernel clock periods the master waits at each SCL edge to see the line
// change (RM0316: SCL synchronisation, 2 to 3 periods; with 3 the manual's
// timing examples come out at their nominal rate).
constexpr uint64_t SYNC_PERIODS = 3;

// The board's wiring to the display.
constexpr PinRoute SCL{1, 6, 4, "PB6 (I2C1 SCL)"};
constexpr PinRoute SDA{1, 7, 4, "PB7 (I2C1 SDA)"};

// Bus time of the conditions and a byte with its acknowledge bit.
constexpr uint32_t START_BITS = 1;
constexpr uint32_t BYTE_BITS = 9;
constexpr uint32_t STOP_BITS = 1;

} // namespace

I2cMaster::I2cMaster(Mcu& mcu) : mcu_(mcu)
{
    // Registers with the shared clock so after_bits can book events that arrive in on_event.
    mcu_.clock.add(*this);
}

bool I2cMaster::clock_enabled() const
{
    return mcu_.rcc.apb1_enabled(RCC_APB1ENR_I2C1EN);
}

void I2cMaster::attach(uint8_t address7, I2cDevice* device)
{
    // Masked to 7 bits; a second attach at the same address replaces the first, and a null device
    // answers like an empty address.
    devices_[address7 & 0x7Fu] = device;
}

cycles_t I2cMaster::steady_until(uint32_t offset)
{
    // The flags change when a byte's bits end (a timed event) or by a write.
    return (offset & ~3u) == ISR ? NEVER : 0;
}

uint32_t I2cMaster::read_isr() const
{
    uint32_t value = 0;
    value |= txe_ ? I2C_ISR_TXE : 0u;
    value |= txis_ ? I2C_ISR_TXIS : 0u;
    value |= rxne_ ? I2C_ISR_RXNE : 0u;
    value |= nackf_ ? I2C_ISR_NACKF : 0u;
    value |= stopf_ ? I2C_ISR_STOPF : 0u;
    value |= tc_ ? I2C_ISR_TC : 0u;
    value |= tcr_ ? I2C_ISR_TCR : 0u;
    value |= busy_ ? I2C_ISR_BUSY : 0u;
    return value;
}

void I2cMaster::update_requests()
{
    // One event line serves all flags; TCIE covers both TC and TCR.
    const bool event = ((cr1_ & I2C_CR1_TXIE) != 0 && txis_) || ((cr1_ & CR1_RXIE) != 0 && rxne_) ||
                       ((cr1_ & CR1_NACKIE) != 0 && nackf_) || ((cr1_ & CR1_STOPIE) != 0 && stopf_) ||
                       ((cr1_ & CR1_TCIE) != 0 && (tc_ || tcr_));
    mcu_.cpu.set_irq_line(I2C1_EV_IRQn, event);
}

void I2cMaster::after_bits(uint32_t bits)
{
    const uint32_t hz = mcu_.rcc.i2c1_hz();
    if (hz == 0) {
        // No event is booked, so the current phase does not finish while the kernel clock is off.
        mcu_.clock.schedule(*this, NEVER);  // no kernel clock: the bus stands still
        return;
    }
    const uint64_t presc = ((timingr_ & I2C_TIMINGR_PRESC) >> I2C_TIMINGR_PRESC_Pos) + 1;
    const uint64_t scll = ((timingr_ & I2C_TIMINGR_SCLL) >> I2C_TIMINGR_SCLL_Pos) + 1;
    const uint64_t sclh = ((timingr_ & I2C_TIMINGR_SCLH) >> I2C_TIMINGR_SCLH_Pos) + 1;
    // Example: PRESC 1, SCLL 9, SCLH 9 give 2 x (10 + 10) = 40 kernel periods a bit, so a 9-bit
    // byte takes 360. The sync and filter periods of scl_hz are not added here.
    const uint64_t periods = uint64_t{bits} * presc * (scll + sclh);
    mcu_.clock.schedule(*this, mcu_.clock.now() + periods_to_cycles(periods, hz));
}

void I2cMaster::reset_state()
{
    // The device is told STOP only when a transaction was under way.
    if (device_ != nullptr && state_ != State::idle) {
        device_->stop();
    }
    device_ = nullptr;
    state_ = State::idle;
    stop_requested_ = false;
    txe_ = true;
    txis_ = rxne_ = nackf_ = stopf_ = tc_ = tcr_ = busy_ = false;
    cr2_ &= ~(I2C_CR2_START | I2C_CR2_STOP | I2C_CR2_NACK);
    // Cancels any booked phase, so no stale on_event follows the reset.
    mcu_.clock.schedule(*this, NEVER);
}

void I2cMaster::write_cr1(uint32_t value)
{
    const bool was_enabled = (cr1_ & I2C_CR1_PE) != 0;
    value &= CR1_BITS;
    // Only while PE was already 1: a write that clears PE and changes DNF at once still keeps the
    // old DNF.
    if (was_enabled && ((value ^ cr1_) & CR1_LOCKED) != 0) {
        char detail[120];
        std::snprintf(detail, sizeof detail,
                      "I2C1_CR1 0x%08X -> 0x%08X: ANFOFF, DNF or NOSTRETCH changed while PE = 1 (ignored)",
                      static_cast<unsigned>(cr1_), static_cast<unsigned>(value));
        mcu_.violations.report("I2C1", "config-locked", detail);
        value = (value & ~CR1_LOCKED) | (cr1_ & CR1_LOCKED);
    }
    cr1_ = value;
    if (was_enabled && (cr1_ & I2C_CR1_PE) == 0) {
        reset_state();  // clearing PE is the software reset
    }
}

void I2cMaster::write_cr2(uint32_t value)
{
    const bool waiting_reload = state_ == State::need_reload;
    cr2_ = value & CR2_BITS;
    if ((cr1_ & I2C_CR1_PE) == 0) {
        // With PE = 0, START and STOP do not stay pending; the rest of CR2 is kept.
        cr2_ &= ~(I2C_CR2_START | I2C_CR2_STOP);
        return;
    }
    const uint32_t nbytes = (cr2_ & I2C_CR2_NBYTES) >> I2C_CR2_NBYTES_Pos;
    // A reload write with NBYTES 0 does not resume; it falls through to the START and STOP checks.
    if (waiting_reload && nbytes != 0) {
        // A new chunk after TCR: the transfer goes on where it stood.
        tcr_ = false;
        nbytes_ = nbytes;
        count_ = 0;
        if ((cr2_ & I2C_CR2_RD_WRN) != 0) {
            state_ = State::reading;
            after_bits(BYTE_BITS);
        } else {
            next_write();
        }
        return;
    }
    // START counts only when idle or after TC (a repeated START); in other states it is not acted
    // on here and stays set in CR2.
    if ((cr2_ & I2C_CR2_START) != 0 && (state_ == State::idle || state_ == State::need_end)) {
        begin_transfer();
        return;
    }
    if ((cr2_ & I2C_CR2_STOP) != 0) {
        switch (state_) {
        case State::need_end:
        case State::need_txdr:
        case State::need_rxdr:
        case State::need_reload:
            begin_stop();
            break;
        case State::idle:
        case State::stopping:
            cr2_ &= ~I2C_CR2_STOP;
            break;
        default:
            stop_requested_ = true;  // after the byte on the bus
            break;
        }
    }
}

void I2cMaster::begin_transfer()
{
    // SADD holds the 7-bit address in bits 1 to 7, so SADD 0x78 addresses device 0x3C.
    const uint8_t address = static_cast<uint8_t>((cr2_ & I2C_CR2_SADD) >> 1) & 0x7Fu;
    // A 10-bit address never finds a device, so it ends in NACKF like an empty address.
    I2cDevice* next = (cr2_ & I2C_CR2_ADD10) != 0 ? nullptr : [&]() -> I2cDevice* {
        const auto found = devices_.find(address);
        return found == devices_.end() ? nullptr : found->second;
    }();
    // A device that the pads or the SCL speed cannot reach is treated as absent and will not
    // acknowledge.
    if (next != nullptr && !reaches(*next)) {
        next = nullptr;
    }
    // A repeated START to another device ends the first one's transaction.
    if (device_ != nullptr && device_ != next) {
        device_->stop();
    }
    device_ = next;
    tc_ = false;
    busy_ = true;
    nbytes_ = (cr2_ & I2C_CR2_NBYTES) >> I2C_CR2_NBYTES_Pos;
    count_ = 0;
    // The address phase lasts one START bit plus 9 bits for the address byte and its acknowledge.
    state_ = State::address;
    after_bits(START_BITS + BYTE_BITS);
}

bool I2cMaster::pins_carry()
{
    const auto fits = [this](const PinRoute& route) {
        return carries(mcu_, route) && mcu_.port(route.port)->open_drain(route.pin);
    };
    if (fits(SCL) && fits(SDA)) {
        // Cleared when the wiring fits, so the same fault is reported again if it comes back
        // later.
        reported_pins_.clear();
        return true;
    }
    std::string problems;
    for (const PinRoute& route : {SCL, SDA}) {
        std::string problem = misrouted(mcu_, route);
        if (problem.empty() && !fits(route)) {
            problem = std::string(route.name) + " is push-pull, not open drain";
        }
        if (!problem.empty()) {
            problems += (problems.empty() ? "" : "; ") + problem;
        }
    }
    // Reported only when the problem text differs from the last report.
    if (problems != reported_pins_) {
        reported_pins_ = problems;
        mcu_.violations.report("I2C1", "pin-function", "a transfer started with " + problems);
    }
    return false;
}

uint32_t I2cMaster::scl_hz() const
{
    const uint64_t presc = ((timingr_ & I2C_TIMINGR_PRESC) >> I2C_TIMINGR_PRESC_Pos) + 1;
    const uint64_t scll = ((timingr_ & I2C_TIMINGR_SCLL) >> I2C_TIMINGR_SCLL_Pos) + 1;
    const uint64_t sclh = ((timingr_ & I2C_TIMINGR_SCLH) >> I2C_TIMINGR_SCLH_Pos) + 1;
    const uint64_t dnf = (cr1_ & I2C_CR1_DNF) >> I2C_CR1_DNF_Pos;
    // Example: an 8 MHz kernel clock with PRESC 1, SCLL 19, SCLH 15 and DNF 0 gives 2 x (20 + 16)
    // + 2 x 3 = 78 periods, and 8000000 / 78 = 102564 Hz. periods is never 0, since PRESC, SCLL
    // and SCLH each add at least 1.
    const uint64_t periods = presc * (scll + sclh) + 2 * (SYNC_PERIODS + dnf);
    // With no kernel clock the result is 0, which passes any device's limit.
    return static_cast<uint32_t>(mcu_.rcc.i2c1_hz() / periods);
}

bool I2cMaster::reaches(const I2cDevice& device)
{
    // Pins are checked first, so a speed report comes only with correct wiring.
    if (!pins_carry()) {
        return false;
    }
    const uint32_t hz = scl_hz();
    if (hz <= device.max_scl_hz()) {
        return true;
    }
    // reported_speed_ starts above any 32-bit TIMINGR, so the first too-fast transfer is always
    // reported; later ones only after TIMINGR changes.
    if (timingr_ != reported_speed_) {
        reported_speed_ = timingr_;
        char detail[120];
        std::snprintf(detail, sizeof detail, "I2C1_TIMINGR 0x%08X gives SCL %g kHz; the device follows at most %g kHz",
                      static_cast<unsigned>(timingr_), hz / 1e3, device.max_scl_hz() / 1e3);
        mcu_.violations.report("I2C1", "i2c-speed", detail);
    }
    return false;
}

void I2cMaster::begin_stop()
{
    tc_ = false;
    tcr_ = false;
    txis_ = false;
    stop_requested_ = false;
    state_ = State::stopping;
    after_bits(STOP_BITS);
}

bool I2cMaster::stop_if_requested()
{
    if (!stop_requested_) {
        return false;
    }
    begin_stop();
    return true;
}

void I2cMaster::address_done()
{
    // START clears once the address byte is out, whether or not it was acknowledged.
    cr2_ &= ~I2C_CR2_START;
    const bool read = (cr2_ & I2C_CR2_RD_WRN) != 0;
    const bool acked = device_ != nullptr && device_->start(read);
    if (!acked) {
        nackf_ = true;
        begin_stop();  // a master that is not acknowledged sends STOP by itself
        return;
    }
    if (stop_if_requested()) {
        return;
    }
    // NBYTES 0 means an address-only transfer: it goes straight to TC, TCR or STOP.
    if (nbytes_ == 0) {
        chunk_end();
    } else if (read) {
        state_ = State::reading;
        after_bits(BYTE_BITS);
    } else {
        next_write();
    }
}

void I2cMaster::next_write()
{
    if (txe_) {
        // TXDR is empty: hold the bus until software writes the byte.
        txis_ = true;
        state_ = State::need_txdr;
        return;
    }
    // TXDR is moved into the shifter and emptied at once, so software may write the next byte
    // while this one goes out.
    shifting_ = txdr_;
    txe_ = true;
    state_ = State::writing;
    after_bits(BYTE_BITS);
}

void I2cMaster::write_txdr(uint8_t byte)
{
    if (!txe_) {
        return;  // TXDR is written only while empty
    }
    txdr_ = byte;
    txe_ = false;
    txis_ = false;
    if (state_ == State::need_txdr) {
        // The stalled write resumes at once, not at a clock event.
        next_write();
    }
}

void I2cMaster::write_done()
{
    // Counted before the acknowledge check, so a NACKed byte counts toward count_.
    ++count_;
    // device_ is non-null here: a write phase only follows an acknowledged address.
    if (!device_->write(shifting_)) {
        nackf_ = true;
        begin_stop();
        return;
    }
    if (stop_if_requested()) {
        return;
    }
    if (count_ < nbytes_) {
        next_write();
    } else {
        chunk_end();
    }
}

void I2cMaster::read_done()
{
    ++count_;
    // The device is asked for the byte at the end of its bit time.
    const uint8_t byte = device_->read();
    if (rxne_) {
        // RXDR still full: the byte waits in the shift register.
        received_ = byte;
        // No event is booked: the bus stays stretched until read_rxdr delivers the held byte.
        state_ = State::need_rxdr;
        return;
    }
    deliver(byte);
}

void I2cMaster::deliver(uint8_t byte)
{
    rxdr_ = byte;
    rxne_ = true;
    if (stop_if_requested()) {
        return;
    }
    if (count_ < nbytes_) {
        state_ = State::reading;
        after_bits(BYTE_BITS);
    } else {
        chunk_end();
    }
}

uint8_t I2cMaster::read_rxdr()
{
    const uint8_t byte = rxdr_;
    rxne_ = false;
    if (state_ == State::need_rxdr) {
        // The old byte is returned and the held one moves into RXDR, so RXNE stays set across the
        // read.
        deliver(received_);
    }
    return byte;
}

void I2cMaster::chunk_end()
{
    // RELOAD wins over AUTOEND; TCR waits for a CR2 write with non-zero NBYTES.
    if ((cr2_ & I2C_CR2_RELOAD) != 0) {
        tcr_ = true;
        state_ = State::need_reload;
    } else if ((cr2_ & I2C_CR2_AUTOEND) != 0) {
        begin_stop();
    } else {
        tc_ = true;
        state_ = State::need_end;
    }
}

void I2cMaster::stop_done()
{
    if (device_ != nullptr) {
        device_->stop();
    }
    device_ = nullptr;
    cr2_ &= ~I2C_CR2_STOP;
    stopf_ = true;
    busy_ = false;
    state_ = State::idle;
}

void I2cMaster::on_event(cycles_t)
{
    switch (state_) {
    case State::address:
        address_done();
        break;
    case State::writing:
        write_done();
        break;
    case State::reading:
        read_done();
        break;
    case State::stopping:
        stop_done();
        break;
    default:
        break;
    }
    update_requests();
}

uint32_t I2cMaster::read(uint32_t offset, unsigned)
{
    uint32_t value = 0;
    switch (offset & ~3u) {
    case CR1:
        value = cr1_;
        break;
    case CR2:
        value = cr2_;
        break;
    case OAR1:
        value = oar1_;
        break;
    case OAR2:
        value = oar2_;
        break;
    case TIMINGR:
        value = timingr_;
        break;
    case TIMEOUTR:
        value = timeoutr_;
        break;
    case ISR:
        value = read_isr();
        break;
    case RXDR:
        value = read_rxdr();
        // Reading RXDR clears RXNE and may resume a stalled read, so the interrupt line is updated
        // at once.
        update_requests();
        break;
    case TXDR:
        value = txdr_;
        break;
    default:
        break;  // ICR is write only; PEC is not computed
    }
    return value;
}

void I2cMaster::write(uint32_t offset, uint32_t value, unsigned)
{
    switch (offset & ~3u) {
    case CR1:
        write_cr1(value);
        break;
    case CR2:
        write_cr2(value);
        break;
    case OAR1:
        oar1_ = value & 0x87FFu;
        break;
    case OAR2:
        oar2_ = value & 0x87FEu;
        break;
    case TIMINGR:
        // Reported only when the value differs; the write is applied either way.
        if ((cr1_ & I2C_CR1_PE) != 0 && (value & 0xF0FFFFFFu) != timingr_) {
            char detail[96];
            std::snprintf(detail, sizeof detail, "I2C1_TIMINGR 0x%08X -> 0x%08X written while PE = 1",
                          static_cast<unsigned>(timingr_), static_cast<unsigned>(value & 0xF0FFFFFFu));
            mcu_.violations.report("I2C1", "config-locked", detail);
        }
        timingr_ = value & 0xF0FFFFFFu;
        break;
    case TIMEOUTR:
        timeoutr_ = value;
        break;
    case ISR:
        // Writing TXE flushes TXDR; the other flags are read only.
        if ((value & I2C_ISR_TXE) != 0) {
            txe_ = true;
        }
        break;
    case ICR:
        // Only NACKCF and STOPCF are acted on; other ICR bits are dropped.
        if ((value & I2C_ICR_NACKCF) != 0) {
            nackf_ = false;
        }
        if ((value & I2C_ICR_STOPCF) != 0) {
            stopf_ = false;
        }
        break;
    case TXDR:
        write_txdr(static_cast<uint8_t>(value & I2C_TXDR_TXDATA));
        break;
    default:
        break;
    }
    update_requests();
}

} // namespace sim
