// The SX1276 model's radio side: modes, transmission and reception of LoRa
// and FSK frames through the air, RX timeouts and CAD.
#include <algorithm>
#include <cmath>

#include "lora_timing.h"
#include "sx1276.h"

namespace sim {

using namespace sx1276;

namespace {

// RegModemConfig1 bits 7-4.
constexpr int LORA_BANDWIDTH_HZ[] = {7800, 10400, 15600, 20800, 31250, 41700, 62500, 125000, 250000, 500000};

// FSK receivers take frames within this share of their bit rate.
constexpr double FSK_BITRATE_TOLERANCE = 0.05;
// Lowest SNR at which an FSK frame is demodulated.
constexpr double FSK_DEMOD_FLOOR_DB = 8.0;

// True for the modes that listen for frames: RX continuous on either modem, RX single only on
// LoRa. frame_started and restart_fsk_search use it to ignore frames outside reception.
bool receiving(uint8_t mode, bool lora)
{
    return mode == MODE_RX_CONTINUOUS || (lora && mode == MODE_RX_SINGLE);
}

} // namespace

// ---------------------------------------------------------------------------
// Settings from the registers

uint32_t Sx1276::frequency_hz() const
{
    // Builds the 24-bit Frf word and rounds to the nearest Hz with +128 before the shift. The
    // reset value 0x6C8000 (7110656) gives 7110656 × 15625 / 256 = 434000000 Hz.
    const uint64_t frf = (uint64_t{common_[REG_FRF_MSB]} << 16) | (uint64_t{common_[REG_FRF_MID]} << 8) |
                         common_[REG_FRF_LSB];
    // Step: 32 MHz / 2^19 = 15625 / 256 Hz.
    return static_cast<uint32_t>((frf * 15625 + 128) >> 8);
}

double Sx1276::output_power_dbm() const
{
    const uint8_t pa = common_[REG_PA_CONFIG];
    const int output = pa & 0x0F;
    // With PA_BOOST, the PaDac value 0x87 and OutputPower 15, this gives 20 dBm. With the reset
    // PaDac 0x84 it gives 17 dBm.
    if (pa & 0x80) {
        // PA_BOOST: 2..17 dBm, or 5..20 dBm with the high-power DAC setting.
        const bool high_power = (common_[REG_PA_DAC] & 0x07) == 0x07;
        return (high_power ? 5.0 : 2.0) + output;
    }
    // RFO pin: MaxPower is bits 6-4 and OutputPower is bits 3-0. The reset 0x4F gives 10.8 + 0.6 ×
    // 4 = 13.2 dBm, minus (15 - 15), so 13.2 dBm.
    const double max_power = 10.8 + 0.6 * ((pa >> 4) & 0x07);
    return max_power - (15 - output);
}

Transmission Sx1276::lora_settings() const
{
    Transmission f;
    f.lora = true;
    f.source = node_;
    f.freq_hz = frequency_hz();
    const uint8_t mc1 = lora_[LORA_MODEM_CONFIG1];
    const uint8_t mc2 = lora_[LORA_MODEM_CONFIG2];
    // Codes 10 to 15 are past the table and read as 500 kHz. The reset 0x72 gives index 7 (125
    // kHz), cr 1 (4/5) and an explicit header.
    f.bw_hz = LORA_BANDWIDTH_HZ[std::min(mc1 >> 4, 9)];
    f.cr = std::clamp((mc1 >> 1) & 7, 1, 4);
    f.implicit_header = (mc1 & 0x01) != 0;
    // Out-of-range spreading factors are clamped into 6..12. The reset 0x70 gives SF7 with CRC
    // off.
    f.sf = std::clamp(mc2 >> 4, 6, 12);
    f.crc = (mc2 & 0x04) != 0;
    f.low_data_rate = (lora_[LORA_MODEM_CONFIG3] & 0x08) != 0;
    f.preamble_symbols = static_cast<uint16_t>((lora_[LORA_PREAMBLE_MSB] << 8) | lora_[LORA_PREAMBLE_LSB]);
    f.sync_word = lora_[LORA_SYNC_WORD];
    // RegInvertIQ bit 0 set is the normal transmit polarity.
    f.iq_inverted = (lora_[LORA_INVERT_IQ] & 0x01) == 0;
    return f;
}

Transmission Sx1276::fsk_settings() const
{
    Transmission f;
    f.lora = false;
    f.source = node_;
    f.freq_hz = frequency_hz();
    const unsigned divider = (unsigned{common_[REG_BITRATE_MSB]} << 8) | common_[REG_BITRATE_LSB];
    // max(divider, 1) keeps a zero divider from dividing by zero. The reset divider 0x1A0B (6667)
    // gives 32000000 / 6667 = 4799 bit/s after integer division.
    f.bitrate = 32'000'000u / std::max(divider, 1u);
    f.preamble_bytes = static_cast<uint16_t>((fsk_[FSK_PREAMBLE_MSB] << 8) | fsk_[FSK_PREAMBLE_LSB]);
    const uint8_t sync = fsk_[FSK_SYNC_CONFIG];
    // SyncOn is bit 4 and the size field is bits 2-0 plus one. The reset 0x93 gives 4 sync bytes.
    f.sync_bytes = (sync & 0x10) ? static_cast<uint8_t>((sync & 0x07) + 1) : 0;
    // PacketFormat bit 7 selects variable length and CrcOn is bit 4. The reset 0x90 has both set.
    f.length_byte = (fsk_[FSK_PACKET_CONFIG1] & 0x80) != 0;
    f.crc = (fsk_[FSK_PACKET_CONFIG1] & 0x10) != 0;
    return f;
}

cycles_t Sx1276::lora_air_time(std::size_t length) const
{
    // Only the payload's length affects the air time, so zero bytes stand in for the content.
    Transmission f = lora_settings();
    f.payload.assign(length, 0);
    return air_time_cycles(f);
}

int Sx1276::preamble_lock_units() const
{
    if (lora()) {
        return LORA_LOCK_SYMBOLS;
    }
    const uint8_t detect = fsk_[FSK_PREAMBLE_DETECT];
    // PreambleDetectorOn with its size in bytes; without it the receiver
    // starts on the first preamble byte it sees.
    return (detect & 0x80) ? ((detect >> 5) & 3) + 1 : 1;
}

double Sx1276::channel_rssi_dbm() const
{
    // FSK uses a fixed 50 kHz width, the same width matches() uses for the FSK channel.
    const int bw = lora() ? lora_settings().bw_hz : 50000;
    return air_.channel_power_dbm(node_, frequency_hz(), bw, mcu_.clock.now());
}

// ---------------------------------------------------------------------------
// Modes

void Sx1276::change_mode(uint8_t old_mode)
{
    const uint8_t new_mode = mode();
    // Rewriting the same mode changes nothing: timers, records and locks are kept.
    if (new_mode == old_mode) {
        return;
    }
    // The old mode is torn down first, because enter_mode may arm a timer or lock a frame that
    // leave_mode would otherwise clear. DIO lines are recomputed last, from the new state.
    leave_mode(old_mode);
    account();
    enter_mode(new_mode);
    update_dio();
}

void Sx1276::to_standby()
{
    const uint8_t old_mode = mode();
    uint8_t& op = common_[REG_OP_MODE];
    // Only the mode bits change; the LoRa bit and the other bits of RegOpMode are kept.
    op = static_cast<uint8_t>((op & ~OPMODE_MODE_MASK) | MODE_STANDBY);
    change_mode(old_mode);
}

void Sx1276::leave_mode(uint8_t old_mode)
{
    if (old_mode == MODE_TX && tx_id_ != 0) {
        // Leaving TX mid-frame stops the carrier: the frame is cut short.
        air_.cut(tx_id_, mcu_.clock.now());
        tx_records_.back().end = mcu_.clock.now();
        tx_id_ = 0;
    }
    // Reception state is reset for every mode change. Scheduling at NEVER cancels any pending
    // timer event for this device.
    close_rx_record();
    locked_id_ = 0;
    window_over_ = false;
    stuck_ = false;
    timer_ = Timer::None;
    mcu_.clock.schedule(*this, NEVER);
}

void Sx1276::enter_mode(uint8_t new_mode)
{
    const bool is_lora = lora();
    // The FSK flags are cleared on entering sleep, TX or RX. The FIFO is kept on entering TX
    // because start_tx reads the frame from it.
    if (!is_lora && (new_mode == MODE_SLEEP || new_mode == MODE_TX || new_mode == MODE_RX_CONTINUOUS)) {
        fsk_timeout_ = fsk_packet_sent_ = fsk_payload_ready_ = false;
        if (new_mode != MODE_TX) {
            fsk_fifo_.clear();
        }
    }
    // LoRa sleep zeroes the whole FIFO.
    if (is_lora && new_mode == MODE_SLEEP) {
        fifo_.fill(0);
    }
    if (new_mode == MODE_TX) {
        start_tx();
    } else if (receiving(new_mode, is_lora)) {
        start_rx();
    } else if (is_lora && new_mode == MODE_CAD) {
        timer_ = Timer::Cad;
        // CAD ends after one symbol time, and cad_done then looks at what is on the air.
        mcu_.clock.schedule(*this, mcu_.clock.now() + lora_symbol_cycles(lora_settings().sf, lora_settings().bw_hz));
    }
}

void Sx1276::lora_flag(uint8_t flags)
{
    // A masked interrupt does not show in RegIrqFlags.
    lora_[LORA_IRQ_FLAGS] |= flags & static_cast<uint8_t>(~lora_[LORA_IRQ_FLAGS_MASK]);
    update_dio();
}

void Sx1276::on_event(cycles_t)
{
    // timer_ is copied and cleared before dispatch, so a handler that arms a new timer keeps it.
    const Timer timer = timer_;
    timer_ = Timer::None;
    switch (timer) {
    case Timer::RxTimeout:
        rx_window_over();
        break;
    case Timer::Cad:
        cad_done();
        break;
    case Timer::FskTimeout:
        // The FSK timeout only raises the flag; the mode and any search go on.
        fsk_timeout_ = true;
        update_dio();
        break;
    case Timer::None:
        break;
    }
}

// ---------------------------------------------------------------------------
// Transmission

void Sx1276::start_tx()
{
    Transmission f;
    if (lora()) {
        f = lora_settings();
        const uint8_t base = lora_[LORA_FIFO_TX_BASE_ADDR];
        // The payload comes from TX base onward, and the index wraps at 256. With base 0x80 and
        // length 0x90, it reads 0x80..0xFF and then 0x00..0x0F.
        for (unsigned i = 0; i < lora_[LORA_PAYLOAD_LENGTH]; ++i) {
            f.payload.push_back(fifo_[(base + i) & 0xFF]);
        }
    } else {
        f = fsk_settings();
        std::size_t length = fsk_[FSK_PAYLOAD_LENGTH];
        // In variable-length format, the first FIFO byte is the length and not payload.
        if (f.length_byte && !fsk_fifo_.empty()) {
            length = fsk_fifo_.front();
            fsk_fifo_.pop_front();
        }
        // The length is cut to the bytes actually in the FIFO, and the FIFO is emptied whether or
        // not all its bytes are sent.
        length = std::min(length, fsk_fifo_.size());
        f.payload.assign(fsk_fifo_.begin(), fsk_fifo_.begin() + static_cast<std::ptrdiff_t>(length));
        fsk_fifo_.clear();
    }
    f.start = mcu_.clock.now();
    f.power_dbm = output_power_dbm();
    tx_id_ = air_.transmit(std::move(f));
    // The record takes start and end from the air's stored copy, which holds the end the air
    // computed.
    const Transmission& sent = air_.frame(tx_id_);
    tx_records_.push_back(TxRecord{sent.start, sent.end, sent.power_dbm});
}

// ---------------------------------------------------------------------------
// Reception

unsigned Sx1276::symbol_timeout() const
{
    // The timeout is 10 bits: bits 1-0 of ModemConfig2 are bits 9-8. At reset it is 0x064, or 100
    // symbols.
    return ((lora_[LORA_MODEM_CONFIG2] & 0x03u) << 8) | lora_[LORA_SYMB_TIMEOUT_LSB];
}

void Sx1276::open_rx_record()
{
    RxRecord r{};
    r.start = mcu_.clock.now();
    r.end = NEVER;
    r.freq_hz = frequency_hz();
    r.lora = lora();
    r.single = mode() == MODE_RX_SINGLE;
    if (r.lora) {
        const Transmission f = lora_settings();
        r.sf = f.sf;
        r.bw_hz = f.bw_hz;
        r.iq_inverted = (lora_[LORA_INVERT_IQ] & 0x40) != 0;
        r.timeout_symbols = static_cast<int>(symbol_timeout());
    }
    rx_records_.push_back(r);
    rx_record_open_ = true;
}

void Sx1276::close_rx_record()
{
    if (rx_record_open_) {
        rx_records_.back().end = mcu_.clock.now();
        rx_record_open_ = false;
    }
}

void Sx1276::start_rx()
{
    const cycles_t now = mcu_.clock.now();
    // catches_preamble measures from this point how much preamble the receiver heard.
    listening_since_ = now;
    window_over_ = false;
    locked_id_ = 0;
    rx_write_ = lora_[LORA_FIFO_RX_BASE_ADDR];
    open_rx_record();
    if (lora() && mode() == MODE_RX_SINGLE) {
        const Transmission f = lora_settings();
        const unsigned symbols = symbol_timeout();
        timer_ = Timer::RxTimeout;
        // At SF7 and 125 kHz a symbol lasts 1.024 ms, so the reset 100 symbols close the window
        // after 102.4 ms. LoRa RX continuous arms no timer.
        mcu_.clock.schedule(*this, now + symbols * lora_symbol_cycles(f.sf, f.bw_hz));
    } else if (!lora()) {
        arm_fsk_timeout(now);
    }
    // A frame already on the air is caught if enough of its preamble is left.
    for (const Transmission* frame : air_.on_air(now)) {
        try_lock(*frame);
    }
}

void Sx1276::arm_fsk_timeout(cycles_t now)
{
    // A zero RxTimeout2 disables the FSK timeout. Each unit is 16 bit periods: 0x10 at 4799 bit/s
    // is 256 bits, about 53 ms.
    if (fsk_[FSK_RX_TIMEOUT2] != 0) {
        const Transmission f = fsk_settings();
        timer_ = Timer::FskTimeout;
        mcu_.clock.schedule(*this, now + periods_to_cycles(16u * fsk_[FSK_RX_TIMEOUT2], f.bitrate));
    }
}

void Sx1276::restart_fsk_search()
{
    // The packet handler drops a frame it cannot take (longer than the
    // payload length allows, too weak, spoilt) and the receiver goes back to
    // looking for a preamble, its time-out running again: the window still
    // ends when nothing more comes.
    if (lora() || !receiving(mode(), false)) {
        return;
    }
    const cycles_t now = mcu_.clock.now();
    listening_since_ = now;
    arm_fsk_timeout(now);
    // Frames already on the air are tried again with the new listening_since_.
    for (const Transmission* frame : air_.on_air(now)) {
        try_lock(*frame);
    }
}

bool Sx1276::matches(const Transmission& frame) const
{
    if (frame.lora != lora()) {
        return false;
    }
    if (!frame.lora) {
        const Transmission mine = fsk_settings();
        // FSK frames match within a 50 kHz channel and within 5 % of the receiver's bit rate. At
        // 4799 bit/s, that accepts about 4560 to 5038 bit/s.
        const double offset = std::abs(double(frame.bitrate) - double(mine.bitrate));
        return within_channel(frame.freq_hz, mine.freq_hz, 50000) &&
               offset <= FSK_BITRATE_TOLERANCE * mine.bitrate;
    }
    const Transmission mine = lora_settings();
    const bool rx_inverted = (lora_[LORA_INVERT_IQ] & 0x40) != 0;
    // The frame's transmit polarity is compared with RX InvertIQ (bit 6), so both ends must agree
    // on inversion.
    return within_channel(frame.freq_hz, mine.freq_hz, mine.bw_hz) && frame.sf == mine.sf &&
           frame.bw_hz == mine.bw_hz && frame.sync_word == mine.sync_word &&
           frame.iq_inverted == rx_inverted && frame.implicit_header == mine.implicit_header;
}

// Whether a caught frame comes out right at its end: not cut, not lost in
// a collision, strong enough, and of a length the receiver takes.
bool Sx1276::readable(const Transmission& frame) const
{
    if (frame.cut || !air_.survives(frame, node_)) {
        return false;
    }
    const double snr = air_.snr_db(frame, node_);
    const std::size_t length = frame.payload.size();
    if (!frame.lora) {
        const std::size_t limit = fsk_[FSK_PAYLOAD_LENGTH];
        // Fixed length must equal PayloadLength and variable length must not exceed it. The length
        // byte plus the payload must also fit the 64-byte FIFO, so at most 63 bytes.
        return snr >= FSK_DEMOD_FLOOR_DB && (frame.length_byte ? length <= limit : length == limit) &&
               length + 1 <= FSK_FIFO_BYTES;
    }
    if (snr < lora_demod_floor_db(frame.sf)) {
        return false;
    }
    if (frame.implicit_header) {
        // Without a header the receiver must already know length, rate and CRC.
        const Transmission mine = lora_settings();
        return length == lora_[LORA_PAYLOAD_LENGTH] && frame.cr == mine.cr && frame.crc == mine.crc;
    }
    // An explicit header carries the length, so only PayloadMaxLength limits it.
    return length <= lora_[LORA_PAYLOAD_MAX_LENGTH];
}

void Sx1276::try_lock(const Transmission& frame)
{
    // Nothing is caught while stuck or already locked, and neither the device's own frames nor
    // ones already ended.
    if (stuck_ || locked_id_ != 0 || frame.source == node_ || frame.end <= mcu_.clock.now()) {
        return;
    }
    if (matches(frame) && catches_preamble(frame, listening_since_, preamble_lock_units())) {
        locked_id_ = frame.id;
        // Only the FSK timeout is stopped. A LoRa RX-single timeout still fires, and
        // rx_window_over defers to the locked frame.
        if (timer_ == Timer::FskTimeout) {
            // The preamble was found: its timeout no longer runs.
            timer_ = Timer::None;
            mcu_.clock.schedule(*this, NEVER);
        }
    }
}

void Sx1276::frame_started(const Transmission& frame)
{
    if (receiving(mode(), lora())) {
        try_lock(frame);
    }
}

void Sx1276::frame_ended(const Transmission& frame)
{
    // At the end of our own frame, LoRa raises TxDone and returns to standby. FSK only sets
    // PacketSent and stays in TX.
    if (frame.id == tx_id_) {
        tx_id_ = 0;
        if (lora()) {
            lora_flag(IRQ_TX_DONE);
            to_standby();
        } else {
            fsk_packet_sent_ = true;
            update_dio();
        }
        return;
    }
    if (frame.id != locked_id_) {
        return;
    }
    // The lock is cleared before the outcome, so the delivery or drop paths can lock the next
    // frame.
    locked_id_ = 0;
    if (!readable(frame)) {
        dropped(frame);
    } else if (frame.lora) {
        deliver_lora(frame);
    } else {
        deliver_fsk(frame);
    }
}

void Sx1276::dropped(const Transmission& frame)
{
    if (after_drop_ == AfterDrop::Stuck) {
        // Nothing ends the reception now: no time-out, no other frame.
        stuck_ = true;
        timer_ = Timer::None;
        mcu_.clock.schedule(*this, NEVER);
        return;
    }
    // If the RX-single window ran out while locked, the timeout is raised now. LoRa continuous
    // just keeps listening for new frames.
    if (window_over_) {
        rx_window_over();
    } else if (!frame.lora) {
        restart_fsk_search();
    }
}

void Sx1276::deliver_lora(const Transmission& frame)
{
    const uint8_t start = rx_write_;
    for (uint8_t byte : frame.payload) {
        fifo_[rx_write_++] = byte;
    }
    lora_[LORA_FIFO_RX_CURRENT_ADDR] = start;
    lora_[LORA_FIFO_RX_BYTE_ADDR] = rx_write_;
    lora_[LORA_RX_NB_BYTES] = static_cast<uint8_t>(frame.payload.size());
    const double snr = std::clamp(air_.snr_db(frame, node_), -32.0, 31.75);
    // Clamping to -32..31.75 keeps SNR × 4 inside int8. For example, -7.5 dB is stored as -30,
    // that is 0xE2.
    lora_[LORA_PKT_SNR_VALUE] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(snr * 4.0)));
    // Packet RSSI = -157 + PktRssiValue; below the noise (SNR < 0) the
    // register holds the noise level, and the strength is that plus the SNR.
    const double rssi = air_.rx_power_dbm(frame, node_) - std::min(snr, 0.0);
    lora_[LORA_PKT_RSSI_VALUE] = static_cast<uint8_t>(std::clamp(std::lround(rssi + 157.0), 0L, 255L));
    // HopChannel bit 6 (CrcOnPayload) reports whether the frame carried a CRC.
    lora_[LORA_HOP_CHANNEL] = frame.crc ? 0x40 : 0x00;
    rx_records_.back().received = true;
    lora_flag(IRQ_RX_DONE);
    // RX single ends after one frame; RX continuous stays in RX for more.
    if (mode() == MODE_RX_SINGLE) {
        to_standby();
    }
}

void Sx1276::deliver_fsk(const Transmission& frame)
{
    // The FIFO holds only the new frame, led by its length byte in variable format. The mode does
    // not change.
    fsk_fifo_.clear();
    if (frame.length_byte) {
        fsk_fifo_.push_back(static_cast<uint8_t>(frame.payload.size()));
    }
    fsk_fifo_.insert(fsk_fifo_.end(), frame.payload.begin(), frame.payload.end());
    rx_records_.back().received = true;
    fsk_payload_ready_ = true;
    update_dio();
}

void Sx1276::rx_window_over()
{
    // While a frame is locked, the end of the window only notes itself; frame_ended or dropped
    // then finishes the reception.
    if (locked_id_ != 0) {
        // Caught in the window: the frame decides how the reception ends.
        window_over_ = true;
        return;
    }
    lora_flag(IRQ_RX_TIMEOUT);
    to_standby();
}

void Sx1276::cad_done()
{
    uint8_t flags = IRQ_CAD_DONE;
    for (const Transmission* frame : air_.on_air(mcu_.clock.now())) {
        // CadDetected is set if any matching frame from another node is on the air when the CAD
        // symbol ends.
        if (frame->source != node_ && matches(*frame)) {
            flags |= IRQ_CAD_DETECTED;
        }
    }
    lora_flag(flags);
    to_standby();
}

} // namespace sim
