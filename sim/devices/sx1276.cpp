// The SX1276 model's SPI side: framing, the register file with its pages and
// side effects, reset, DIO pins and the time accounting.
#include "sx1276.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sim {

using namespace sx1276;

namespace {

bool on_page(uint8_t addr)
{
    return addr >= 0x0D && addr <= 0x3F;
}

// LoRa page registers the chip computes or sets itself.
bool lora_read_only(uint8_t addr)
{
    return addr == LORA_FIFO_RX_CURRENT_ADDR || (addr >= LORA_RX_NB_BYTES && addr <= LORA_HOP_CHANNEL) ||
           addr == LORA_FIFO_RX_BYTE_ADDR || (addr >= 0x28 && addr <= 0x2C);
}

Sx1276::State state_of(uint8_t mode)
{
    switch (mode) {
    case MODE_SLEEP:
        return Sx1276::State::Sleep;
    case MODE_STANDBY:
        return Sx1276::State::Standby;
    case MODE_FSTX:
    case MODE_FSRX:
        return Sx1276::State::Synth;
    case MODE_TX:
        return Sx1276::State::Tx;
    default:
        return Sx1276::State::Rx;
    }
}

} // namespace

// The radio's clock-driven events and the air's timing must use one time base, so a mismatched
// clock is refused before anything is attached. reset() then puts the register file into its reset
// values, and ready_at_ stays 0, so the chip is ready at once.
Sx1276::Sx1276(Mcu& mcu, Air& air, uint64_t seed) : mcu_(mcu), air_(air), node_(air.attach(this)), rng_(seed)
{
    if (&air.clock() != &mcu.clock) {
        throw std::invalid_argument("the radio and its air must share the board's clock");
    }
    mcu_.clock.add(*this);
    mcu_.spi1.attach(this);
    state_since_ = mcu_.clock.now();
    reset();
    // One listener serves both NSS and RESET, since both are on port A; its id is kept so the
    // destructor can remove it.
    pin_listener_ = mcu_.gpioa.on_change([this](int pin, bool level) {
        if (pin == PIN_NSS) {
            on_nss(level);
        } else if (pin == PIN_RESET) {
            on_reset_line(level);
        }
    });
    // The chip's pull-up on NRESET: the line reads high unless the MCU
    // drives it (an MCU output wins over an external drive in the GPIO model).
    mcu_.gpioa.drive(PIN_RESET, true);
    // The DIO lines start low, the level dio_ starts with for each, because update_dio drives a
    // pin only when the computed level differs from dio_.
    mcu_.gpioa.drive(PIN_DIO0, false);
    mcu_.gpiob.drive(PIN_DIO1, false);
    mcu_.gpiob.drive(PIN_DIO2, false);
    // If chip select is already low at construction, the next byte is taken as an address byte.
    frame_ = mcu_.gpioa.level(PIN_NSS) ? Frame::Deselected : Frame::Address;
}

Sx1276::~Sx1276()
{
    // Detaches in the reverse order of the constructor, so no pin, air, SPI or clock callback
    // reaches a destroyed object.
    mcu_.gpioa.remove_listener(pin_listener_);
    air_.detach(node_);
    mcu_.spi1.attach(nullptr);
    mcu_.clock.remove(*this);
}

// ---------------------------------------------------------------------------
// SPI framing

void Sx1276::on_nss(bool level)
{
    if (level) {
        frame_ = Frame::Deselected;
        return;
    }
    // Readiness is fixed when the frame starts; exchange checks it again on every byte.
    frame_ = ready() ? Frame::Address : Frame::Ignored;
}

uint8_t Sx1276::exchange(uint8_t out)
{
    if (frame_ == Frame::Deselected) {
        // MISO is not driven: the line idles high.
        return 0xFF;
    }
    // Once a frame is ignored, it stays ignored until NSS rises, even if the chip becomes ready
    // during it; each such byte is counted.
    if (frame_ == Frame::Ignored || !ready()) {
        frame_ = Frame::Ignored;
        ++ignored_bytes_;
        return 0x00;
    }
    if (frame_ == Frame::Address) {
        write_ = (out & 0x80) != 0;
        addr_ = out & 0x7F;
        frame_ = Frame::Data;
        return 0x00;
    }
    uint8_t answer = 0x00;
    if (write_) {
        write_register(addr_, out);
    } else {
        answer = read_register(addr_);
    }
    // Bursts move to the next address, wrapping 0x7F to 0x00; RegFifo keeps its address so a burst
    // streams through the FIFO.
    if (addr_ != REG_FIFO) {
        addr_ = (addr_ + 1) & 0x7F;
    }
    // The DIO pins are recomputed after every data byte, because a flag write, a FIFO access or a
    // mode change may change a mapped flag.
    update_dio();
    return answer;
}

// ---------------------------------------------------------------------------
// Register file

bool Sx1276::on_lora_page(uint8_t addr) const
{
    const uint8_t op = common_[REG_OP_MODE];
    // The LoRa page is used only while the LoRa bit is set and the shared-access bit is clear;
    // with shared access, page addresses reach the FSK bank even in LoRa mode.
    return on_page(addr) && (op & OPMODE_LORA) != 0 && (op & OPMODE_ACCESS_SHARED) == 0;
}

uint8_t& Sx1276::reg(uint8_t addr)
{
    if (!on_page(addr)) {
        return common_[addr];
    }
    // Addresses 0x0D-0x3F have a LoRa bank and an FSK bank; all others share common_.
    return on_lora_page(addr) ? lora_[addr] : fsk_[addr];
}

uint8_t Sx1276::peek(uint8_t addr) const
{
    addr &= 0x7F;
    // The FIFO reads as 0 here because a real read would move the FIFO pointer or pop a byte.
    // Routing through compose also means RegRssiWideband shows its stored value, with no new
    // random sample.
    if (addr == REG_FIFO) {
        return 0x00;
    }
    return compose(addr);
}

bool Sx1276::ready() const
{
    // Not ready while RESET is held low and until READY_AFTER_RESET has passed after the release.
    return reset_low_since_ == NEVER && mcu_.clock.now() >= ready_at_;
}

sx1276::Mode Sx1276::mode() const
{
    return static_cast<sx1276::Mode>(common_[REG_OP_MODE] & OPMODE_MODE_MASK);
}

// The value of a register as read, for the ones the chip computes.
uint8_t Sx1276::compose(uint8_t addr) const
{
    if (!on_page(addr)) {
        return common_[addr];
    }
    if (on_lora_page(addr)) {
        if (addr == LORA_RSSI_VALUE) {
            // Worked example: at -100 dBm on the channel, the register reads round(-100 + 157) =
            // 57. Values are clamped to 0-255.
            const double value = std::lround(channel_rssi_dbm() + 157.0);
            return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
        }
        if (addr == LORA_MODEM_STAT) {
            // Signal detected, synchronised, header valid while receiving a frame;
            // modem clear otherwise.
            return locked_id_ != 0 ? 0x0B : 0x10;
        }
        return lora_[addr];
    }
    const uint8_t m = mode();
    if (addr == FSK_RSSI_VALUE) {
        // The FSK register holds -2 times the RSSI, so -60 dBm reads 120.
        const double value = std::lround(-2.0 * channel_rssi_dbm());
        return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
    }
    if (addr == FSK_IRQ_FLAGS1) {
        uint8_t flags = FSK1_MODE_READY;
        flags |= m == MODE_RX_CONTINUOUS ? FSK1_RX_READY : 0;
        flags |= m == MODE_TX ? FSK1_TX_READY : 0;
        // PLL lock covers every mode from FSTX through RX continuous, which relies on the numeric
        // order of the mode values.
        flags |= (m >= MODE_FSTX && m <= MODE_RX_CONTINUOUS) ? FSK1_PLL_LOCK : 0;
        flags |= fsk_timeout_ ? FSK1_TIMEOUT : 0;
        return flags;
    }
    if (addr == FSK_IRQ_FLAGS2) {
        uint8_t flags = 0;
        flags |= fsk_fifo_.size() >= FSK_FIFO_BYTES ? FSK2_FIFO_FULL : 0;
        flags |= fsk_fifo_.empty() ? FSK2_FIFO_EMPTY : 0;
        // FifoLevel is set when the FIFO holds more bytes than the low six bits of fsk_[0x35].
        // With a threshold of 15, it needs 16 bytes.
        flags |= fsk_fifo_.size() > (fsk_[0x35] & 0x3Fu) ? FSK2_FIFO_LEVEL : 0;
        flags |= fsk_overrun_ ? FSK2_FIFO_OVERRUN : 0;
        flags |= fsk_packet_sent_ ? FSK2_PACKET_SENT : 0;
        flags |= fsk_payload_ready_ ? (FSK2_PAYLOAD_READY | FSK2_CRC_OK) : 0;
        return flags;
    }
    return fsk_[addr];
}

uint8_t Sx1276::read_register(uint8_t addr)
{
    if (addr != REG_FIFO) {
        if (addr == LORA_RSSI_WIDEBAND && on_lora_page(addr)) {
            // Wideband noise: a fresh sample at every read.
            return static_cast<uint8_t>(rng_());
        }
        return compose(addr);
    }
    if (lora()) {
        // In sleep, a FIFO read gives 0 and leaves the pointer where it is.
        if (mode() == MODE_SLEEP) {
            return 0x00;
        }
        uint8_t& ptr = lora_[LORA_FIFO_ADDR_PTR];
        // The pointer is a uint8_t that post-increments, so reads wrap from 255 to 0 inside the
        // 256-byte FIFO.
        return fifo_[ptr++];
    }
    if (fsk_fifo_.empty()) {
        return 0x00;
    }
    const uint8_t value = fsk_fifo_.front();
    fsk_fifo_.pop_front();
    // Reading the last byte ends PayloadReady.
    if (fsk_fifo_.empty()) {
        fsk_payload_ready_ = false;
    }
    return value;
}

void Sx1276::write_register(uint8_t addr, uint8_t value)
{
    if (addr == REG_FIFO) {
        if (lora()) {
            if (mode() != MODE_SLEEP) {
                fifo_[lora_[LORA_FIFO_ADDR_PTR]++] = value;
            }
        } else if (fsk_fifo_.size() < FSK_FIFO_BYTES) {
            fsk_fifo_.push_back(value);
        } else {
            fsk_overrun_ = true;
        }
        return;
    }
    if (addr == REG_OP_MODE) {
        write_op_mode(value);
        return;
    }
    if (addr == REG_VERSION) {
        return;
    }
    const bool lora_page = on_lora_page(addr);
    if (lora_page && addr == LORA_IRQ_FLAGS) {
        // Write 1 to clear: with flags 0x48, writing 0x08 leaves 0x40.
        lora_[LORA_IRQ_FLAGS] &= static_cast<uint8_t>(~value);
        return;
    }
    if (lora_page && lora_read_only(addr)) {
        return;
    }
    if (on_page(addr) && !lora_page && addr == FSK_IRQ_FLAGS1) {
        return;
    }
    if (on_page(addr) && !lora_page && addr == FSK_IRQ_FLAGS2) {
        // In FSK RegIrqFlags2, only the overrun bit is writable; writing it clears the flag and
        // empties the FIFO. All other bits are computed in compose.
        if (value & FSK2_FIFO_OVERRUN) {
            fsk_overrun_ = false;
            fsk_fifo_.clear();
        }
        return;
    }
    reg(addr) = value;
}

void Sx1276::write_op_mode(uint8_t value)
{
    uint8_t& op = common_[REG_OP_MODE];
    const uint8_t old_mode = op & OPMODE_MODE_MASK;
    if (old_mode != MODE_SLEEP) {
        // The modem can be changed only while asleep.
        value = static_cast<uint8_t>((value & ~OPMODE_LORA) | (op & OPMODE_LORA));
    }
    // This check uses the LoRa bit after the previous adjustment, so it applies only when the
    // result really is FSK.
    if ((value & OPMODE_LORA) == 0 && (value & OPMODE_MODE_MASK) > MODE_RX_CONTINUOUS) {
        // RX single and CAD exist only in LoRa; the FSK modem keeps its mode.
        value = static_cast<uint8_t>((value & ~OPMODE_MODE_MASK) | old_mode);
    }
    op = value;
    // change_mode runs after RegOpMode holds the new value, and receives the old mode to compare
    // against.
    change_mode(old_mode);
}

// ---------------------------------------------------------------------------
// Reset

void Sx1276::on_reset_line(bool level)
{
    const cycles_t now = mcu_.clock.now();
    if (!level) {
        reset_low_since_ = now;
        return;
    }
    // A rise with no recorded low (for example, the line released at construction) does nothing.
    if (reset_low_since_ == NEVER) {
        return;
    }
    const cycles_t held = now - reset_low_since_;
    // Any rise ends the hold. A pulse shorter than RESET_PULSE (for example, 50 us against 100 us)
    // leaves the registers untouched and the chip ready again at once.
    reset_low_since_ = NEVER;
    if (held >= RESET_PULSE) {
        reset();
        ready_at_ = now + READY_AFTER_RESET;
    }
}

void Sx1276::reset()
{
    const cycles_t now = mcu_.clock.now();
    // A transmission in progress is cut off on the air, and its record ends now.
    if (tx_id_ != 0) {
        air_.cut(tx_id_, now);
        tx_records_.back().end = now;
        tx_id_ = 0;
    }
    close_rx_record();
    locked_id_ = 0;
    timer_ = Timer::None;
    // Cancels any pending timer event.
    mcu_.clock.schedule(*this, NEVER);
    common_.fill(0);
    lora_.fill(0);
    fsk_.fill(0);
    for (const ResetValue& r : SHARED_RESET) {
        common_[r.addr] = r.value;
    }
    for (const ResetValue& r : LORA_RESET) {
        lora_[r.addr] = r.value;
    }
    for (const ResetValue& r : FSK_RESET) {
        fsk_[r.addr] = r.value;
    }
    // RegVersion comes from version_, so a value from set_version survives resets.
    common_[REG_VERSION] = version_;
    fifo_.fill(0);
    fsk_fifo_.clear();
    fsk_timeout_ = fsk_packet_sent_ = fsk_payload_ready_ = fsk_overrun_ = false;
    // Time so far is credited to the state before the reset; then the state follows the reset
    // RegOpMode.
    account();
    update_dio();
}

void Sx1276::set_version(uint8_t version)
{
    version_ = version;
    common_[REG_VERSION] = version;
}

void Sx1276::poke(uint8_t addr, uint8_t value)
{
    addr &= 0x7F;
    if (addr == REG_OP_MODE || addr == REG_FIFO) {
        throw std::invalid_argument("poke: RegOpMode and RegFifo are set through SPI and poke_fifo");
    }
    // The FSK flag registers are stored as the flags the model keeps. Their other bits are still
    // derived in compose, so poking them has no lasting effect.
    if (on_page(addr) && !on_lora_page(addr) && addr == FSK_IRQ_FLAGS1) {
        fsk_timeout_ = (value & FSK1_TIMEOUT) != 0;
    } else if (on_page(addr) && !on_lora_page(addr) && addr == FSK_IRQ_FLAGS2) {
        fsk_overrun_ = (value & FSK2_FIFO_OVERRUN) != 0;
        fsk_packet_sent_ = (value & FSK2_PACKET_SENT) != 0;
        fsk_payload_ready_ = (value & FSK2_PAYLOAD_READY) != 0;
    } else {
        // Through reg(), so LoRa RegIrqFlags is set directly here, with no write-1-to-clear rule.
        reg(addr) = value;
    }
    update_dio();
}

void Sx1276::poke_fifo(const std::vector<uint8_t>& data)
{
    if (lora()) {
        if (data.size() > fifo_.size()) {
            throw std::invalid_argument("poke_fifo: the LoRa FIFO holds 256 bytes");
        }
        // The LoRa FIFO is filled from index 0; bytes past data keep their content, and the FIFO
        // pointer does not move.
        std::copy(data.begin(), data.end(), fifo_.begin());
    } else {
        if (data.size() > FSK_FIFO_BYTES) {
            throw std::invalid_argument("poke_fifo: the FSK FIFO holds 64 bytes");
        }
        fsk_fifo_.assign(data.begin(), data.end());
    }
    update_dio();
}

// ---------------------------------------------------------------------------
// DIO pins

bool Sx1276::dio_level(int dio) const
{
    // dio must be 0-2. DIO0 uses bits 7:6 of RegDioMapping1, DIO1 bits 5:4 and DIO2 bits 3:2, so
    // for dio 1 the shift is 4.
    const unsigned map = (common_[REG_DIO_MAPPING1] >> (6 - 2 * dio)) & 3u;
    if (lora()) {
        // A set bit in RegIrqFlagsMask hides that flag from every DIO.
        const uint8_t flags = lora_[LORA_IRQ_FLAGS] & static_cast<uint8_t>(~lora_[LORA_IRQ_FLAGS_MASK]);
        // DIO0 mapping 11 is not documented; the silicon signals the end of
        // a reception or a transmission there, and drivers rely on it.
        static constexpr uint8_t LORA_MAP[3][4] = {
            {IRQ_RX_DONE, IRQ_TX_DONE, IRQ_CAD_DONE, IRQ_RX_DONE | IRQ_TX_DONE},
            {IRQ_RX_TIMEOUT, IRQ_FHSS_CHANGE_CHANNEL, IRQ_CAD_DETECTED, 0},
            {IRQ_FHSS_CHANGE_CHANNEL, IRQ_FHSS_CHANGE_CHANNEL, IRQ_FHSS_CHANGE_CHANNEL, 0},
        };
        return (flags & LORA_MAP[dio][map]) != 0;
    }
    const uint8_t flags1 = compose(FSK_IRQ_FLAGS1);
    const uint8_t flags2 = compose(FSK_IRQ_FLAGS2);
    // The case is dio * 4 + mapping; for example, DIO2 with mapping 01 is case 9. Combinations
    // without a case read low.
    switch (dio * 4 + static_cast<int>(map)) {
    case 0:  // DIO0 00: PacketSent in TX, PayloadReady in RX
        return (flags2 & (FSK2_PACKET_SENT | FSK2_PAYLOAD_READY)) != 0;
    case 1:  // DIO0 01: CrcOk
        return (flags2 & FSK2_CRC_OK) != 0;
    case 4:  // DIO1 00: FifoLevel
        return (flags2 & FSK2_FIFO_LEVEL) != 0;
    case 5:  // DIO1 01: FifoEmpty
        return (flags2 & FSK2_FIFO_EMPTY) != 0;
    case 6:  // DIO1 10: FifoFull
    case 8:  // DIO2 00: FifoFull
        return (flags2 & FSK2_FIFO_FULL) != 0;
    case 9:  // DIO2 01: RxReady
        return (flags1 & FSK1_RX_READY) != 0;
    case 10:  // DIO2 10: Timeout
        return (flags1 & FSK1_TIMEOUT) != 0;
    case 11:  // DIO2 11: SyncAddress
        return (flags1 & FSK1_SYNC_ADDRESS_MATCH) != 0;
    default:
        return false;
    }
}

void Sx1276::update_dio()
{
    // DIO0 is on port A, and DIO1 and DIO2 are on port B.
    GpioPort* ports[3] = {&mcu_.gpioa, &mcu_.gpiob, &mcu_.gpiob};
    const int pins[3] = {PIN_DIO0, PIN_DIO1, PIN_DIO2};
    for (int dio = 0; dio < 3; ++dio) {
        const bool level = dio_level(dio);
        if (level != dio_[dio]) {
            dio_[dio] = level;
            ports[dio]->drive(pins[dio], level);
        }
    }
}

// ---------------------------------------------------------------------------
// Time accounting

void Sx1276::account()
{
    const cycles_t now = mcu_.clock.now();
    // The interval since the last call is credited to the state held during it, before the state
    // is recomputed from the mode.
    state_time_[static_cast<std::size_t>(state_)] += now - state_since_;
    state_since_ = now;
    const State before = state_;
    state_ = state_of(mode());
    // The watcher is told only about real state changes, with the output power only when entering
    // Tx.
    if (state_ != before && state_watch_) {
        state_watch_(state_, now, state_ == State::Tx ? output_power_dbm() : 0.0);
    }
}

void Sx1276::watch_state(StateWatch watch)
{
    state_watch_ = std::move(watch);
    if (state_watch_) {
        // The watcher is told the current state at once, so its record has a starting point before
        // the first change.
        state_watch_(state_, mcu_.clock.now(), state_ == State::Tx ? output_power_dbm() : 0.0);
    }
}

cycles_t Sx1276::time_in(State state) const
{
    // at() throws for State::Count. The current state also gets its running interval up to now.
    cycles_t total = state_time_.at(static_cast<std::size_t>(state));
    if (state == state_) {
        total += mcu_.clock.now() - state_since_;
    }
    return total;
}

} // namespace sim
