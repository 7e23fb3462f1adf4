// The gateway judges each frame at its own antenna, with the same collision
// and sensitivity rules as any receiver on the air, and answers only in the
// device's windows, timed from the end of the uplink as the device times them.
#include "gateway.h"

#include <algorithm>

#include "lora_timing.h"

namespace sim {

namespace {

constexpr int LORA_BW_HZ = 125000;
constexpr uint8_t MTYPE_MASK = 0xE0;

// The seconds a session's RX1 waits after an uplink (0 means 1).
cycles_t rx1_delay(uint8_t rx_delay)
{
    return sec_to_cycles(std::max<uint8_t>(rx_delay, 1));
}

// Flips the last byte, inside the ciphered part: the device's restored
// accept then fails its MIC check, though the MHDR still names a join accept.
Bytes corrupted(Bytes accept)
{
    accept.back() ^= 0xFF;
    return accept;
}

// The valid accept and one byte more: 18 or 34 bytes, a length no accept has.
Bytes oversized(Bytes accept)
{
    accept.push_back(0x00);
    return accept;
}

// The same accept under the header of an unconfirmed uplink, MIC included,
// so that only the header tells the device it is no join accept.
Bytes wrong_header(const Key& app_key, JoinAcceptFields fields)
{
    fields.mhdr = MHDR_UNCONFIRMED_UP;
    return build_join_accept(app_key, fields);
}

}  // namespace

const char* to_string(JoinWindow w)
{
    switch (w) {
    case JoinWindow::Rx1: return "RX1";
    case JoinWindow::Rx2: return "RX2";
    case JoinWindow::None: return "none";
    }
    return "?";
}

int dr_of_sf(int sf)
{
    return 12 - sf;
}

int sf_of_dr(int dr)
{
    return 12 - dr;
}

Transmission downlink_frame(uint32_t freq_hz, int sf, cycles_t start, double power_dbm,
                            const Bytes& payload, int bw_hz)
{
    Transmission t;
    t.start = start;
    t.freq_hz = freq_hz;
    t.power_dbm = power_dbm;
    t.lora = true;
    t.sf = sf;
    t.bw_hz = bw_hz;
    t.cr = 1;
    t.crc = false;
    t.implicit_header = false;
    // Symbols of 16 ms and longer at 125 kHz need the low data rate
    // optimisation, as the device's modem sets it.
    t.low_data_rate = sf >= 11 && bw_hz == LORA_BW_HZ;
    t.iq_inverted = true;
    t.preamble_symbols = 8;
    t.payload = payload;
    return t;
}

Gateway::Gateway(Air& air, const Provisioning& device, const JoinServerConfig& config,
                 GatewayScenario scenario)
    : air_(air),
      node_(air.attach(this)),
      app_key_(device.app_key),
      scenario_(scenario),
      join_server_(device, config)
{
}

Gateway::~Gateway()
{
    air_.detach(node_);
}

bool Gateway::hears(const Transmission& frame) const
{
    if (frame.source == node_ || frame.cut || !frame.lora || frame.iq_inverted) {
        return false;
    }
    if (frame.bw_hz != LORA_BW_HZ || frame.sf < 7 || frame.sf > 12 || frame.payload.empty()) {
        return false;
    }
    if (frame.freq_hz < UPLINK_BAND_LOW_HZ || frame.freq_hz > UPLINK_BAND_HIGH_HZ) {
        return false;
    }
    return air_.survives(frame, node_) && air_.snr_db(frame, node_) >= lora_demod_floor_db(frame.sf);
}

void Gateway::frame_ended(const Transmission& frame)
{
    if (!hears(frame)) {
        return;
    }
    const RxInfo rx{frame.end, frame.freq_hz, dr_of_sf(frame.sf)};
    const uint8_t mtype = frame.payload[0] & MTYPE_MASK;
    if (mtype == MHDR_JOIN_REQUEST) {
        on_join_request(frame.payload, rx);
    } else if (mtype == MHDR_UNCONFIRMED_UP || mtype == MHDR_CONFIRMED_UP) {
        on_data_frame(frame.payload, rx);
    }
}

void Gateway::on_join_request(const Bytes& bytes, const RxInfo& rx)
{
    const JoinResult r = join_server_.handle_join_request(bytes);
    join_requests_.push_back({rx, bytes, r.status, r.dev_nonce});
    if (!r.accepted()) {
        return;
    }
    network_server_.start_session(r.session);
    // A new session drops what was meant for the old one.
    downlinks_queued_.clear();

    const JoinFault fault = fault_played_ ? JoinFault::None : scenario_.join_fault;
    fault_played_ = fault_played_ || fault != JoinFault::None;
    switch (fault) {
    case JoinFault::None:
        send_accept(r.accept, rx, scenario_.join_window, false);
        break;
    case JoinFault::CorruptFirstAccept:
        send_accept(corrupted(r.accept), rx, scenario_.join_window, true);
        break;
    case JoinFault::CorruptRx1ThenValidRx2:
        send_accept(corrupted(r.accept), rx, JoinWindow::Rx1, true);
        send_accept(r.accept, rx, JoinWindow::Rx2, false);
        break;
    case JoinFault::OversizedFirstAccept:
        send_accept(oversized(r.accept), rx, scenario_.join_window, true);
        break;
    case JoinFault::WrongHeaderFirstAccept:
        send_accept(wrong_header(app_key_, r.fields), rx, scenario_.join_window, true);
        break;
    }
}

void Gateway::send_accept(const Bytes& bytes, const RxInfo& rx, JoinWindow window, bool bad)
{
    if (window == JoinWindow::None) {
        return;
    }
    const bool rx1 = window == JoinWindow::Rx1;
    const cycles_t start = rx.time + (rx1 ? JOIN_ACCEPT_DELAY1 : JOIN_ACCEPT_DELAY2);
    Transmission t = downlink_frame(rx1 ? rx.freq_hz : RX2_FREQ_HZ, rx1 ? sf_of_dr(rx.dr) : RX2_SF, start,
                                    scenario_.downlink_power_dbm, bytes);
    t.source = node_;
    accepts_.push_back({start, window, bad, air_.transmit(t), bytes});
}

void Gateway::on_data_frame(const Bytes& bytes, const RxInfo& rx)
{
    const UplinkResult r = network_server_.handle_uplink(bytes, rx);
    data_frames_.push_back({rx, r.status});
    if (r.accepted()) {
        send_queued_downlink(rx);
    }
}

void Gateway::send_queued_downlink(const RxInfo& rx)
{
    if (downlinks_queued_.empty()) {
        return;
    }
    const uint32_t fcnt = network_server_.next_fcnt_down();
    const Bytes bytes = network_server_.build_downlink(downlinks_queued_.front());
    downlinks_queued_.pop_front();
    const JoinServerConfig& c = join_server_.config();
    const int dr = std::max(rx.dr - int{c.rx1_dr_offset}, 0);
    const cycles_t start = rx.time + rx1_delay(c.rx_delay);
    Transmission t = downlink_frame(rx.freq_hz, sf_of_dr(dr), start, scenario_.downlink_power_dbm, bytes);
    t.source = node_;
    downlinks_.push_back({start, fcnt, air_.transmit(t), bytes});
}

}  // namespace sim
