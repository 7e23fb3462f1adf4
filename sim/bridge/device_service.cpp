/*
 * Serves one device for a packet-forwarder gateway. heard sorts each rxpk by its MHDR type: join
 * requests go to the JoinServer, which starts a session on the NetworkServer, and data uplinks go
 * to the NetworkServer. For an uplink, next_downlink joins the queue's front with the server's own
 * MAC commands through compose. in_window then times the frame from the uplink's tmst. Counts and
 * user notes pile up on every call until take_notes empties the notes.
 */
#include "device_service.h"

#include <cstdio>
#include <utility>

#include "compose.h"
#include "frames.h"
#include "mac_commands.h"

namespace bridge {

namespace {

// The top three bits of the MHDR hold the message type.
constexpr uint8_t MTYPE_MASK = 0xE0;
constexpr uint32_t US_PER_S = 1'000'000;
// Join accepts go out 5 s (RX1) or 6 s (RX2) after the request.
constexpr uint32_t JOIN_ACCEPT_DELAY1_US = 5 * US_PER_S;
// RX2 opens one second after RX1, for joins and data alike.
constexpr uint32_t RX2_AFTER_RX1_US = US_PER_S;
constexpr uint32_t FSK_BITRATE = 50000;
constexpr uint32_t FSK_DEVIATION_HZ = 25000;
constexpr int RX2_JOIN_DR = 0;

std::string hex(const Bytes& bytes)
{
    std::string out;
    char byte[3];
    for (uint8_t b : bytes) {
        std::snprintf(byte, sizeof byte, "%02X", b);
        out += byte;
    }
    return out;
}

std::string mhz(uint32_t hz)
{
    char text[16];
    // One decimal place: 868100000 Hz gives "868.1".
    std::snprintf(text, sizeof text, "%.1f", hz / 1e6);
    return text;
}

}  // namespace

std::optional<int> eu868_dr(const Modulation& m)
{
    if (!m.lora) {
        // FSK is DR7 only at exactly 50 kbit/s.
        return m.bitrate == FSK_BITRATE ? std::optional<int>(7) : std::nullopt;
    }
    if (m.bw_khz == 125) {
        // At 125 kHz, SF12 is DR0 and SF7 is DR5.
        return 12 - m.sf;
    }
    if (m.bw_khz == 250 && m.sf == 7) {
        return 6;
    }
    return std::nullopt;
}

TxPacket downlink_txpk(int dr, uint32_t freq_hz, int power_dbm, const Bytes& frame)
{
    TxPacket t;
    t.freq_hz = freq_hz;
    t.powe_dbm = power_dbm;
    t.data = frame;
    // DR7 goes out as FSK with a 5-byte preamble; the LoRa fields stay at their defaults.
    if (dr == 7) {
        t.mod.lora = false;
        t.mod.bitrate = FSK_BITRATE;
        t.fdev_hz = FSK_DEVIATION_HZ;
        t.prea = 5;
        return t;
    }
    // DR6 is SF7 at 250 kHz; otherwise SF = 12 - DR, so DR3 is SF9 at 125 kHz.
    t.mod.sf = dr == 6 ? 7 : 12 - dr;
    t.mod.bw_khz = dr == 6 ? 250 : 125;
    t.codr = "4/5";
    t.ipol = true;
    t.ncrc = true;
    t.prea = 8;
    return t;
}

DeviceService::DeviceService(const sim::Provisioning& device, const ServiceConfig& config)
    : config_(config), join_(device, config.join)
{
}

std::optional<TxPacket> DeviceService::heard(const RxPacket& rx, sim::cycles_t now)
{
    counts_.frames++;
    const std::optional<int> dr = eu868_dr(rx.mod);
    // A frame is ignored and counted as such if its CRC is not good (stat other than 1), its rate
    // is no EU868 rate, or it is empty.
    if (rx.stat != 1 || !dr || rx.data.empty()) {
        counts_.frames_ignored++;
        return std::nullopt;
    }
    const uint8_t mtype = rx.data[0] & MTYPE_MASK;
    if (mtype == sim::MHDR_JOIN_REQUEST) {
        return join_request(rx, *dr);
    }
    if (mtype == sim::MHDR_UNCONFIRMED_UP || mtype == sim::MHDR_CONFIRMED_UP) {
        return data_frame(rx, *dr, now);
    }
    counts_.frames_ignored++;
    return std::nullopt;
}

std::optional<TxPacket> DeviceService::join_request(const RxPacket& rx, int dr)
{
    counts_.join_requests++;
    // No CFList goes into the accept when the plan hears every channel.
    const sim::JoinResult r =
        join_.handle_join_request(rx.data, config_.plan.hears_everything ? std::nullopt : sim::cf_list_of(config_.plan));
    if (!r.accepted()) {
        note("join request refused: " + std::string(sim::to_string(r.status)));
        return std::nullopt;
    }
    counts_.joins_accepted++;
    network_.start_session(r.session);
    char text[96];
    std::snprintf(text, sizeof text, "join request (DevNonce %04X) accepted: DevAddr %08X, accept in %s",
                  r.dev_nonce, r.session.dev_addr, sim::to_string(config_.join_window));
    note(text);
    if (config_.join_window == sim::JoinWindow::Rx2) {
        // Before the accept's settings apply, RX2 is at DR0 on 869.525 MHz.
        TxPacket t = downlink_txpk(RX2_JOIN_DR, sim::RX2_FREQ_HZ, RX2_POWER_DBM, r.accept);
        // 6 s after the request. The uint32_t sum wraps modulo 2^32 as the gateway's counter does.
        t.tmst = rx.tmst + JOIN_ACCEPT_DELAY1_US + RX2_AFTER_RX1_US;
        return t;
    }
    // Same frequency and data rate as the request, with no RX1 offset applied.
    TxPacket t = downlink_txpk(dr, rx.freq_hz, RX1_POWER_DBM, r.accept);
    t.tmst = rx.tmst + JOIN_ACCEPT_DELAY1_US;
    return t;
}

std::optional<TxPacket> DeviceService::data_frame(const RxPacket& rx, int dr, sim::cycles_t now)
{
    const sim::RxInfo info{now, rx.freq_hz, dr, rx.rssi_dbm, rx.lsnr_db};
    const sim::UplinkResult r = network_.handle_uplink(rx.data, info);
    // No uplink at all means the frame was refused; a repetition still carries its uplink.
    if (!r.uplink) {
        counts_.uplinks_refused++;
        note("uplink refused: " + std::string(sim::to_string(r.status)));
        return std::nullopt;
    }
    const sim::Uplink& u = *r.uplink;
    // Repetitions are noted but not counted as accepted.
    if (r.accepted()) {
        counts_.uplinks_accepted++;
    }
    char text[160];
    std::snprintf(text, sizeof text, "uplink %s FCnt %u %s, MIC good, at DR%d on %s MHz: port %s payload %s",
                  r.accepted() ? "accepted" : "repeated", u.fcnt, u.confirmed ? "confirmed" : "unconfirmed", dr,
                  mhz(rx.freq_hz).c_str(), u.port ? std::to_string(*u.port).c_str() : "none", hex(u.payload).c_str());
    note(text);
    if (r.status == sim::UplinkStatus::Repetition) {
        return std::nullopt;   // a copy under NbTrans: the first one was answered
    }
    std::optional<sim::DownlinkRequest> d = next_downlink(u);
    if (!d) {
        return std::nullopt;
    }
    const Bytes frame = network_.build_downlink(*d, config_.policy.request_sends);
    counts_.downlinks++;
    // The device's RX1 delay in whole seconds, in microseconds; RX2 adds one more second in
    // in_window.
    const uint32_t delay_us = network_.device().rx_delay_s * US_PER_S;
    // The note takes next_fcnt_down() - 1 as the counter of the frame just built.
    note("downlink FCnt " + std::to_string(network_.next_fcnt_down() - 1) + " in " + sim::to_string(d->window) +
         ": " + hex(frame));
    return in_window(d->window, rx, dr, delay_us, frame);
}

// The queue's front and the server's own MAC commands (requests asked
// again, channels, ADR), laid out as the simulated network lays them out;
// else a frame of the server's own when it has something to say or to
// acknowledge. What does not fit the window's data rate waits.
std::optional<sim::DownlinkRequest> DeviceService::next_downlink(const sim::Uplink& u)
{
    // The front leaves the queue now; only what compose leaves over goes back.
    std::optional<sim::DownlinkRequest> queued;
    if (!queued_.empty()) {
        queued = queued_.front();
        queued_.pop_front();
    }
    const sim::ServerPolicy& p = config_.policy;
    const sim::Bytes server = network_.server_commands(u, p, config_.plan, queued ? queued->mac : sim::Bytes{});
    // Nothing to send: no queued request, no server commands, no confirmed uplink to acknowledge
    // and no ADRACKReq to answer.
    if (!queued && server.empty() && !u.confirmed && !(p.answer_adr_ack_req && u.adr_ack_req)) {
        return std::nullopt;
    }
    // With nothing queued, a default request carries the server's commands or the acknowledgement.
    sim::DownlinkRequest d = queued.value_or(sim::DownlinkRequest{});
    d.ack = d.ack || u.confirmed;
    const sim::DeviceSettings& device = network_.device();
    // RX2 uses the device's RX2 data rate and RX1 the uplink's rate shifted by the offset. A data
    // rate set on the request overrides either.
    const int dr = d.window == sim::JoinWindow::Rx2 ? device.rx2.dr : sim::rx1_dr(u.rx.dr, device.rx1_dr_offset);
    const sim::Composition c = sim::compose(d, server, d.dr.value_or(dr), p.commands_on_port0);
    if (c.rest) {
        // The leftover goes to the front, so the next accepted uplink sends it first.
        queued_.push_front(*c.rest);
    }
    if (!c.fits) {
        note("downlink too long for DR" + std::to_string(dr) + ": not sent");
        return std::nullopt;
    }
    return c.frame;
}

TxPacket DeviceService::in_window(sim::JoinWindow w, const RxPacket& rx, int dr, uint32_t delay_us,
                                  const Bytes& frame) const
{
    const sim::DeviceSettings& device = network_.device();
    if (w == sim::JoinWindow::Rx2) {
        // RX2 sends on the device's RX2 frequency and rate at 27 dBm, one second after RX1.
        TxPacket t = downlink_txpk(device.rx2.dr, device.rx2.freq_hz, RX2_POWER_DBM, frame);
        t.tmst = rx.tmst + delay_us + RX2_AFTER_RX1_US;
        return t;
    }
    // RX1 sends on the uplink's frequency, at its data rate shifted by the device's offset.
    TxPacket t = downlink_txpk(sim::rx1_dr(dr, device.rx1_dr_offset), rx.freq_hz, RX1_POWER_DBM, frame);
    t.tmst = rx.tmst + delay_us;
    return t;
}

std::vector<std::string> DeviceService::take_notes()
{
    // Returns the notes and leaves the list empty.
    return std::exchange(notes_, {});
}

}  // namespace bridge
