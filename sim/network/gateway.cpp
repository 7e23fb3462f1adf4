// The gateway judges each frame at its own antenna, with the same collision
// and sensitivity rules as any receiver on the air, and answers only in the
// device's windows, timed from the end of the uplink as the device times them,
// or, when the test asks, in the device's ping slots.
#include "gateway.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "compose.h"
#include "hostile.h"
#include "lora_timing.h"

namespace sim {

namespace {

constexpr int LORA_BW_HZ = 125000;
constexpr uint8_t MTYPE_MASK = 0xE0;
constexpr uint32_t FSK_BITRATE = 50000;

// MHDR, DevAddr, FCtrl, FCnt and MIC of a data frame.
constexpr std::size_t DATA_FRAME_OVERHEAD = 12;
// BeaconTimingAns counts in these steps.
constexpr cycles_t BEACON_TIMING_STEP = ms_to_cycles(30);
// Ping slots are sent at SF9 on the beacon's frequency.
constexpr int PING_SF = 9;
constexpr uint32_t PING_FREQ_HZ = BEACON_FREQ_HZ;

// The device's power after a join, before any LinkADRReq: 14 dBm.
constexpr double DEVICE_DEFAULT_POWER_DBM = 14.0;
// No frame of the gateway's is booked further ahead than this (an accept in
// RX2 after a join request, plus its air time).
constexpr cycles_t BOOKED_AHEAD = sec_to_cycles(10);

// The end device's receiver as the network reckons with it: its
// transceiver's datasheet sensitivity at 125 kHz from SF12 (DR0) to SF7
// (DR5), 3 dB less at 250 kHz, and FSK at 50 kbit/s.
double device_sensitivity_dbm(int dr)
{
    static constexpr double LORA_125[] = {-136.0, -133.0, -132.0, -129.0, -126.0, -123.0};
    if (dr >= 0 && dr <= 5) {
        return LORA_125[dr];
    }
    return dr == 6 ? -120.0 : -108.0;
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

constexpr std::array<const char*, NOT_SENT_REASONS> NOT_SENT_NAMES{"duty cycle", "too long for its data rate",
                                                                  "gateway down"};
constexpr std::array<const char*, NOT_SENT_REASONS> NOT_SENT_KEYS{"duty_cycle", "too_long", "outage"};

// The device's frames: neither the gateway's own nor a downlink or beacon
// of another network (I/Q inverted, or without a header).
bool from_device(const Transmission& frame, int gateway)
{
    return frame.source != gateway && !(frame.lora && (frame.iq_inverted || frame.implicit_header));
}

}  // namespace

const char* to_string(NotSent n)
{
    return n < NotSent::Count ? NOT_SENT_NAMES[static_cast<std::size_t>(n)] : "?";
}

const char* key_of(NotSent n)
{
    return n < NotSent::Count ? NOT_SENT_KEYS[static_cast<std::size_t>(n)] : "?";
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

Transmission downlink_at_dr(int dr, uint32_t freq_hz, cycles_t start, double power_dbm, const Bytes& payload)
{
    if (dr < 6) {
        return downlink_frame(freq_hz, sf_of_dr(dr), start, power_dbm, payload);
    }
    if (dr == 6) {
        return downlink_frame(freq_hz, 7, start, power_dbm, payload, 2 * LORA_BW_HZ);
    }
    Transmission t;
    t.start = start;
    t.freq_hz = freq_hz;
    t.power_dbm = power_dbm;
    t.lora = false;
    t.crc = true;
    t.bitrate = FSK_BITRATE;
    t.preamble_bytes = 5;
    t.sync_bytes = 3;
    t.length_byte = true;
    t.payload = payload;
    return t;
}

GatewayScenario lenient_gateway()
{
    GatewayScenario s;
    s.plan = any_plan();
    s.cf_list = false;
    s.ack_confirmed = false;
    s.server.adr = false;
    s.server.answer_adr_ack_req = false;
    s.server.commands_on_port0 = false;
    s.server.request_sends = 1;
    s.server.add_channels = false;
    s.rx2_power_dbm = s.downlink_power_dbm;
    return s;
}

Gateway::Gateway(Air& air, const Provisioning& device, const JoinServerConfig& config,
                 GatewayScenario scenario)
    : air_(air),
      node_(air.attach(this)),
      app_key_(device.app_key),
      scenario_(scenario),
      join_server_(device, config),
      rng_(scenario.seed),
      beacons_(air, node_, config.net_id, scenario.beacons)
{
    std::sort(scenario_.forget_session_at.begin(), scenario_.forget_session_at.end());
    air_.clock().add(*this);
    schedule_forgetting();
}

Gateway::~Gateway()
{
    air_.clock().remove(*this);
    air_.detach(node_);
}

void Gateway::schedule_forgetting()
{
    cycles_t next = NEVER;
    for (std::size_t i = forgotten_; i < scenario_.forget_session_at.size(); i++) {
        next = std::min(next, scenario_.forget_session_at[i]);
    }
    air_.clock().schedule(*this, next);
}

// The times are taken in order of the list; a time already passed when the
// gateway is built is taken at once.
void Gateway::on_event(cycles_t now)
{
    while (forgotten_ < scenario_.forget_session_at.size() && scenario_.forget_session_at[forgotten_] <= now) {
        forgotten_++;
        forget_session();
    }
    schedule_forgetting();
}

void Gateway::forget_session()
{
    network_server_.forget();
    join_server_.forget_device();
    downlinks_queued_.clear();
    frames_passed_ = 0;
}

// Beacons go out on their own timer: they enter the gateway's duty cycle as
// they start; downlinks and accepts were booked when planned.
void Gateway::frame_started(const Transmission& frame)
{
    frames_seen_.count(frame, frame.source == node_);
    if (frame.source != node_) {
        return;
    }
    const auto booked = std::find(booked_.begin(), booked_.end(), frame.id);
    if (booked != booked_.end()) {
        booked_.erase(booked);
        return;
    }
    own_duty_.add(frame.freq_hz, frame.start, frame.end);
}

void Gateway::frame_ended(const Transmission& frame)
{
    if (!from_device(frame, node_)) {
        return;
    }
    duty_cycle_.add(frame.freq_hz, frame.start, frame.end);
    const Hearing h = hear(air_, node_, scenario_.plan, frame);
    if (!h.heard()) {
        note_unheard(frame, h, *h.unheard);
        return;
    }
    if (down_during(frame.start, frame.end)) {
        uplinks_missed_in_outage_++;
        note_unheard(frame, h, Unheard::Outage);
        return;
    }
    if (chance(scenario_.uplink_loss)) {
        uplinks_missed_++;
        note_unheard(frame, h, Unheard::Loss);
        return;
    }
    if (forward_ != nullptr) {
        forward_->heard(frame, h);
        return;
    }
    const RxInfo rx{frame.end, frame.freq_hz, *h.dr, h.rssi_dbm, h.snr_db};
    const uint8_t mtype = frame.payload[0] & MTYPE_MASK;
    if (mtype == MHDR_JOIN_REQUEST) {
        on_join_request(frame.payload, rx);
    } else if (mtype == MHDR_UNCONFIRMED_UP || mtype == MHDR_CONFIRMED_UP) {
        on_data_frame(frame.payload, rx);
    } else if (mtype == MHDR_REJOIN_REQUEST) {
        // Message type 110 is reserved in LoRaWAN 1.0: no server takes it.
        rejoin_requests_++;
    }
}

void Gateway::note_unheard(const Transmission& frame, const Hearing& h, Unheard why)
{
    unheard_.push_back({frame.id, frame.end, frame.freq_hz, h.dr, why});
}

void Gateway::on_join_request(const Bytes& bytes, const RxInfo& rx)
{
    const JoinResult r = join_server_.handle_join_request(
        bytes, scenario_.cf_list ? cf_list_of(scenario_.plan) : std::nullopt);
    join_requests_.push_back({rx, bytes, r.status, r.dev_nonce});
    snr_margin_.add(rx);
    if (!r.accepted()) {
        return;
    }
    // A new session drops what was meant for an old one in use; downlinks
    // queued before the device's first uplink wait for it, whatever join
    // attempts come first.
    if (network_server_.has_session() && network_server_.next_fcnt_up() != 0) {
        downlinks_queued_.clear();
    }
    frames_passed_ = 0;
    network_server_.start_session(r.session);

    const JoinFault fault = fault_played_ ? JoinFault::None : scenario_.join_fault;
    fault_played_ = fault_played_ || fault != JoinFault::None;
    switch (fault) {
    case JoinFault::None:
        send_accept(r.accept, rx, accept_window(rx), false);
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

// Before the accept's settings apply: RX1 at the request's own rate, RX2 at
// the default DR0. RX1 without room in its sub-band moves to RX2.
void Gateway::send_accept(const Bytes& bytes, const RxInfo& rx, JoinWindow window, bool bad)
{
    if (window == JoinWindow::None) {
        return;
    }
    const auto in = [&](JoinWindow w) {
        const bool rx1 = w == JoinWindow::Rx1;
        const cycles_t start = rx.time + (rx1 ? JOIN_ACCEPT_DELAY1 : JOIN_ACCEPT_DELAY2);
        return downlink_at_dr(rx1 ? rx.dr : dr_of_sf(RX2_SF), rx1 ? rx.freq_hz : RX2_FREQ_HZ, start,
                              rx1 ? scenario_.downlink_power_dbm : scenario_.rx2_power_dbm, bytes);
    };
    const JoinWindow asked = window;
    Transmission t = in(window);
    if (!room_for(t) && window == JoinWindow::Rx1) {
        window = JoinWindow::Rx2;
        t = in(window);
        moved_to_rx2_ += room_for(t) ? 1 : 0;
    }
    if (!room_for(t)) {
        note_not_sent(in(asked).start, asked, NotSent::DutyCycle, true);
        return;
    }
    if (down_for(t)) {
        note_not_sent(t.start, window, NotSent::Outage, true);
        return;
    }
    t.source = node_;
    const uint64_t id = air_.transmit(t);
    own_duty_.add(t.freq_hz, t.start, air_.frame(id).end);
    booked_.push_back(id);
    accepts_.push_back({t.start, window, bad, id, bytes});
}

bool Gateway::room_for(const Transmission& t) const
{
    return !scenario_.own_duty_cycle || own_duty_.fits(t.freq_hz, t.start, t.start + air_time_cycles(t));
}

void Gateway::note_not_sent(cycles_t time, JoinWindow w, NotSent why, bool accept)
{
    not_sent_.push_back({time, w, why, accept});
}

void Gateway::queue_downlink(const DownlinkRequest& d)
{
    if (d.window == JoinWindow::None || d.after_uplinks < 0 || (d.replay_last && d.raw)) {
        throw std::invalid_argument("a downlink goes in RX1 or RX2, after no fewer than 0 frames, "
                                    "and is either a replay or raw bytes, not both");
    }
    if (d.dr && (*d.dr < 0 || *d.dr > MAX_DR)) {
        throw std::invalid_argument("a downlink's data rate is one of DR0 to DR7");
    }
    if (downlinks_queued_.empty()) {
        frames_passed_ = 0;
    }
    downlinks_queued_.push_back(d);
}

// A copy of an unconfirmed uplink under NbTrans gets nothing: the first
// copy was answered, if anything was to be said.
void Gateway::on_data_frame(const Bytes& bytes, const RxInfo& rx)
{
    const UplinkResult r = network_server_.handle_uplink(bytes, rx);
    data_frames_.push_back({rx, r.status});
    snr_margin_.add(rx);
    if (r.uplink && r.status != UplinkStatus::Repetition) {
        answer(*r.uplink);
    }
}

// The front of the queue once its frames have passed.
std::optional<DownlinkRequest> Gateway::take_queued()
{
    if (downlinks_queued_.empty()) {
        return std::nullopt;
    }
    if (frames_passed_ < downlinks_queued_.front().after_uplinks) {
        frames_passed_++;
        return std::nullopt;
    }
    DownlinkRequest d = downlinks_queued_.front();
    downlinks_queued_.pop_front();
    frames_passed_ = 0;
    return d;
}

// One downlink per data frame at most: the front of the queue once its
// frames have passed (or the answer to BeaconTimingReq), with the server's
// own MAC commands; or the server's own alone (open requests, channels,
// ADR, an answer to ADRACKReq, an acknowledgement), in RX1 when it can be.
void Gateway::answer(const Uplink& u)
{
    std::optional<DownlinkRequest> queued = take_queued();
    if (!queued && asks_beacon_timing(u)) {
        queued = beacon_timing_answer(u);
    }
    const ServerPolicy& p = scenario_.server;
    const bool hostile = queued && is_hostile(*queued);
    const Bytes server =
        hostile ? Bytes{} : network_server_.server_commands(u, p, scenario_.plan, queued ? queued->mac : Bytes{});
    const bool ack = u.confirmed && scenario_.ack_confirmed;
    if (!queued && server.empty() && !ack && !(p.answer_adr_ack_req && u.adr_ack_req)) {
        if (chance(scenario_.hostile_rate)) {
            send_hostile(u.rx);
        }
        return;
    }
    DownlinkRequest d = queued.value_or(DownlinkRequest{});
    if (!hostile) {
        d.ack = d.ack || ack;
    }
    send_composed(d, server, u.rx, !queued);
}

int Gateway::window_dr(JoinWindow w, const RxInfo& rx) const
{
    const DeviceSettings& device = network_server_.device();
    return w == JoinWindow::Rx1 ? rx1_dr(rx.dr, device.rx1_dr_offset) : device.rx2.dr;
}

// Tries the first window, then RX2: the frame laid out for the window's
// data rate, in a window the device can hear (the server's own) and whose
// sub-band has room. What could not go waits in the queue (a payload, MAC
// commands asked for) or is asked again (the server's own).
void Gateway::send_composed(const DownlinkRequest& d, const Bytes& server, const RxInfo& rx, bool own)
{
    const ServerPolicy& p = scenario_.server;
    JoinWindow first = d.window;
    if (own) {
        const Composition c = compose(d, server, window_dr(JoinWindow::Rx1, rx), p.commands_on_port0);
        const Transmission rx1 = in_window(JoinWindow::Rx1, rx, Bytes(frame_length(c.frame)));
        first = window_for(rx1, window_dr(JoinWindow::Rx1, rx), window_dr(JoinWindow::Rx2, rx), rx,
                           tx_power_dbm(network_server_.device().power));
    }
    NotSent why = NotSent::TooLong;
    for (JoinWindow w = first;; w = JoinWindow::Rx2) {
        const Composition c = compose(d, server, d.dr.value_or(window_dr(w, rx)), p.commands_on_port0);
        if (c.fits) {
            Transmission t = in_window(w, rx, Bytes(frame_length(c.frame)));
            if (d.dr) {
                t = downlink_at_dr(*d.dr, t.freq_hz, t.start, t.power_dbm, t.payload);
            }
            if (room_for(t)) {
                moved_to_rx2_ += w != first ? 1 : 0;
                if (c.rest) {
                    downlinks_queued_.push_front(*c.rest);
                }
                DownlinkRequest frame = c.frame;
                frame.window = w;
                send_downlink(frame, rx, own, is_hostile(frame) ? 1 : p.request_sends);
                return;
            }
            why = NotSent::DutyCycle;
        }
        if (w == JoinWindow::Rx2) {
            break;
        }
    }
    const Transmission meant = in_window(first, rx, {});
    note_not_sent(meant.start, first, why, false);
    if (!own && why == NotSent::DutyCycle) {
        DownlinkRequest again = d;
        again.after_uplinks = 0;
        downlinks_queued_.push_front(again);
    }
}

// Draws only when the scenario asks for it, so that a scenario without loss
// or hostility makes the same draws (none) as before these existed.
bool Gateway::chance(double p)
{
    if (p <= 0.0) {
        return false;
    }
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

// Sent as it is, in RX1, not laid out anew: the faults must reach the
// device as drawn. Its requests are the network's for one answer only.
void Gateway::send_hostile(const RxInfo& rx)
{
    const HostileKind k = pick_hostile(rng_, !downlinks_.empty());
    const DownlinkRequest d = hostile_downlink(k, network_server_.session(), rng_);
    if (!room_for(in_window(d.window, rx, Bytes(frame_length(d))))) {
        note_not_sent(in_window(d.window, rx, {}).start, d.window, NotSent::DutyCycle, false);
        return;
    }
    send_downlink(d, rx, false, 1);
}

void Gateway::send_downlink(const DownlinkRequest& d, const RxInfo& rx, bool auto_ack, int max_sends)
{
    DownlinkSent sent;
    sent.window = d.window;
    sent.request = d;
    sent.auto_ack = auto_ack;
    if (d.raw) {
        sent.bytes = *d.raw;
    } else if (d.replay_last) {
        if (downlinks_.empty()) {
            throw std::logic_error("a replay asked for before any downlink was sent");
        }
        sent.bytes = downlinks_.back().bytes;
        sent.fcnt = downlinks_.back().fcnt;
    } else {
        sent.bytes = network_server_.build_downlink(d, max_sends);
        sent.fcnt = network_server_.next_fcnt_down() - 1;
    }
    Transmission t = in_window(d.window, rx, sent.bytes);
    if (d.dr) {
        t = downlink_at_dr(*d.dr, t.freq_hz, t.start, t.power_dbm, sent.bytes);
    }
    record_downlink(std::move(sent), t);
}

// Built but not sent while the gateway is down: lost as a frame lost on the
// air would be.
bool Gateway::record_downlink(DownlinkSent sent, Transmission t)
{
    if (down_for(t)) {
        note_not_sent(t.start, sent.window, NotSent::Outage, false);
        return false;
    }
    t.source = node_;
    sent.start = t.start;
    sent.frame_id = air_.transmit(t);
    const Transmission& on_air = air_.frame(sent.frame_id);
    own_duty_.add(on_air.freq_hz, on_air.start, on_air.end);
    booked_.push_back(sent.frame_id);
    downlinks_.push_back(std::move(sent));
    return true;
}

bool Gateway::down_during(cycles_t start, cycles_t end) const
{
    for (const Outage& o : scenario_.outages) {
        if (o.start < end && start < o.start + o.length) {
            return true;
        }
    }
    return false;
}

bool Gateway::down_for(const Transmission& t) const
{
    return down_during(t.start, t.start + air_time_cycles(t));
}

bool Gateway::asks_beacon_timing(const Uplink& u) const
{
    if (!scenario_.beacons.enabled || !scenario_.answer_beacon_timing) {
        return false;
    }
    for (const MacCommand& c : u.answers) {
        if (c.cid == CID_BEACON_TIMING) {
            return true;
        }
    }
    return false;
}

// The answer goes out in RX1; the delay counts from the end of that frame to
// the start of the next beacon, whole 30 ms steps (the device aims at the
// middle of the step). A confirmed uplink is acknowledged with it when the
// scenario acknowledges.
DownlinkRequest Gateway::beacon_timing_answer(const Uplink& u) const
{
    DownlinkRequest d;
    d.ack = u.confirmed && scenario_.ack_confirmed;
    const Transmission probe = in_window(JoinWindow::Rx1, u.rx, Bytes(DATA_FRAME_OVERHEAD + 4));
    const cycles_t end = probe.start + air_time_cycles(probe);
    int i = 0;
    while (beacons_.start_of(i) <= end) {
        i++;
    }
    const auto delay = static_cast<uint16_t>((beacons_.start_of(i) - end) / BEACON_TIMING_STEP);
    d.fopts = {CID_BEACON_TIMING, static_cast<uint8_t>(delay), static_cast<uint8_t>(delay >> 8),
               scenario_.beacon_channel_index};
    return d;
}

bool Gateway::send_in_ping_slot(const DownlinkRequest& d, int beacon_index, int intv_exp, int slot)
{
    if (!network_server_.has_session()) {
        throw std::logic_error("a ping slot downlink asked for before a session");
    }
    const std::vector<cycles_t> starts =
        ping_slot_starts(beacons_.start_of(beacon_index), beacons_.time_of(beacon_index),
                         network_server_.session().dev_addr, intv_exp);
    if (slot < 0 || static_cast<std::size_t>(slot) >= starts.size() || starts[slot] <= air_.clock().now()) {
        return false;
    }
    const Transmission probe =
        downlink_frame(PING_FREQ_HZ, PING_SF, starts[slot], scenario_.downlink_power_dbm, Bytes(frame_length(d)));
    if (!room_for(probe)) {
        note_not_sent(probe.start, JoinWindow::None, NotSent::DutyCycle, false);
        return false;
    }
    DownlinkSent sent;
    sent.window = JoinWindow::None;
    sent.request = d;
    sent.bytes = network_server_.build_downlink(d, scenario_.server.request_sends);
    sent.fcnt = network_server_.next_fcnt_down() - 1;
    const Transmission t =
        downlink_frame(PING_FREQ_HZ, PING_SF, starts[slot], scenario_.downlink_power_dbm, sent.bytes);
    return record_downlink(std::move(sent), t);
}

// The device's windows as the network knows it opens them: RX1 on the
// uplink's channel at its rate less the RX1 offset, after the RX1 delay; RX2
// one second later on the RX2 settings the device acknowledged.
Transmission Gateway::in_window(JoinWindow w, const RxInfo& rx, const Bytes& bytes) const
{
    const DeviceSettings& device = network_server_.device();
    const cycles_t rx1 = rx.time + sec_to_cycles(device.rx_delay_s);
    if (w == JoinWindow::Rx1) {
        return downlink_at_dr(rx1_dr(rx.dr, device.rx1_dr_offset), rx.freq_hz, rx1, scenario_.downlink_power_dbm,
                              bytes);
    }
    return downlink_at_dr(device.rx2.dr, device.rx2.freq_hz, rx1 + RX2_AFTER_RX1, scenario_.rx2_power_dbm, bytes);
}

// RX1 is not possible when the gateway would be sending something else
// then, or when the device would not hear it there while it would hear RX2
// (the 868 MHz channels allow the gateway 14 dBm, the RX2 channel 27 dBm).
// The link is reckoned from the uplink: the power the network believes the
// device sent at, less the RSSI, is the loss the downlink meets too.
JoinWindow Gateway::window_for(const Transmission& rx1, int rx1_rate, int rx2_rate, const RxInfo& rx,
                               double device_power_dbm) const
{
    const double loss = device_power_dbm - rx.rssi_dbm;
    const bool rx1_heard = scenario_.downlink_power_dbm - loss >= device_sensitivity_dbm(rx1_rate);
    const bool rx2_heard = scenario_.rx2_power_dbm - loss >= device_sensitivity_dbm(rx2_rate);
    const bool busy = busy_during(rx1.start, rx1.start + air_time_cycles(rx1));
    return (busy || (!rx1_heard && rx2_heard)) ? JoinWindow::Rx2 : JoinWindow::Rx1;
}

// The scenario's window; RX1 moves to RX2 when it is not possible there.
// Before the accept, RX1 is at the request's rate and RX2 at DR0, and the
// device sends at its default power.
JoinWindow Gateway::accept_window(const RxInfo& rx) const
{
    if (scenario_.join_window != JoinWindow::Rx1) {
        return scenario_.join_window;
    }
    const Transmission rx1 = downlink_at_dr(rx.dr, rx.freq_hz, rx.time + JOIN_ACCEPT_DELAY1,
                                            scenario_.downlink_power_dbm, Bytes(JOIN_ACCEPT_CFLIST_LEN));
    return window_for(rx1, rx.dr, dr_of_sf(RX2_SF), rx, DEVICE_DEFAULT_POWER_DBM);
}

// Its own frames still to come: the accepts and downlinks booked ahead.
bool Gateway::busy_during(cycles_t start, cycles_t end) const
{
    const auto overlaps = [&](uint64_t id) {
        const Transmission& f = air_.frame(id);
        return f.start < end && start < f.end;
    };
    for (auto it = downlinks_.rbegin(); it != downlinks_.rend() && it->start + BOOKED_AHEAD >= start; ++it) {
        if (overlaps(it->frame_id)) {
            return true;
        }
    }
    for (auto it = accepts_.rbegin(); it != accepts_.rend() && it->start + BOOKED_AHEAD >= start; ++it) {
        if (overlaps(it->frame_id)) {
            return true;
        }
    }
    return false;
}

}  // namespace sim
