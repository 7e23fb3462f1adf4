// The project's join and network server for the one provisioned device,
// fed by frames a gateway heard (rxpk) and answering with frames for the
// gateway to send (txpk) at the device's receive windows, counted on the
// gateway's own microsecond counter from the uplink's `tmst`. The LoRaWAN
// work is the simulated network's (JoinServer, NetworkServer: sessions,
// MICs, counters, ADR, MAC commands); this adds the timing a server gives a
// packet-forwarder gateway: RX1 on the uplink's channel, RX2 on the
// device's RX2 settings, one second later.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "gateway_plan.h"
#include "join_server.h"
#include "network_server.h"
#include "packets.h"

namespace bridge {

// What the gateway sends at: 14 dBm in RX1 on the 868 MHz channels (their
// 25 mW limit), 27 dBm in RX2 on 869.525 MHz (500 mW).
inline constexpr int RX1_POWER_DBM = 14;
inline constexpr int RX2_POWER_DBM = 27;

// The EU868 data rate of a modulation: DR0-5 SF12-SF7 at 125 kHz, DR6 SF7 at
// 250 kHz, DR7 FSK at 50 kbit/s; nullopt for any other.
std::optional<int> eu868_dr(const Modulation& m);
// And back, as a downlink: LoRa I/Q inverted without a payload CRC, FSK at
// 50 kbit/s with a 25 kHz deviation.
TxPacket downlink_txpk(int dr, uint32_t freq_hz, int power_dbm, const Bytes& frame);

struct ServiceConfig {
    sim::JoinServerConfig join{};
    sim::JoinWindow join_window = sim::JoinWindow::Rx1;
    sim::GatewayPlan plan = sim::eu868_8_plan();   // the CFList, ADR's channel mask
    sim::ServerPolicy policy{};
};

struct ServiceCounts {
    uint64_t frames = 0;               // rxpk taken
    uint64_t frames_ignored = 0;       // bad CRC, no EU868 rate, no LoRaWAN frame of ours
    uint64_t join_requests = 0;
    uint64_t joins_accepted = 0;
    uint64_t uplinks_accepted = 0;     // good MIC and counter
    uint64_t uplinks_refused = 0;
    uint64_t downlinks = 0;            // data frames built (join accepts apart)
};

class DeviceService {
public:
    DeviceService(const sim::Provisioning& device, const ServiceConfig& config);

    // Sent in order, one for each accepted uplink, in the request's window.
    void queue_downlink(const sim::DownlinkRequest& d) { queued_.push_back(d); }

    // One frame heard; what to send back (join accept or data downlink), if
    // anything. `now` is the server's time (for the uplink's record).
    std::optional<TxPacket> heard(const RxPacket& rx, sim::cycles_t now);

    const ServiceCounts& counts() const { return counts_; }
    const sim::NetworkServer& network() const { return network_; }
    // Lines for the user since the last call.
    std::vector<std::string> take_notes();

private:
    std::optional<TxPacket> join_request(const RxPacket& rx, int dr);
    std::optional<TxPacket> data_frame(const RxPacket& rx, int dr, sim::cycles_t now);
    std::optional<sim::DownlinkRequest> next_downlink(const sim::Uplink& u);
    TxPacket in_window(sim::JoinWindow w, const RxPacket& rx, int dr, uint32_t delay_us, const Bytes& frame) const;
    void note(std::string line) { notes_.push_back(std::move(line)); }

    ServiceConfig config_;
    sim::JoinServer join_;
    sim::NetworkServer network_;
    std::deque<sim::DownlinkRequest> queued_;
    ServiceCounts counts_;
    std::vector<std::string> notes_;
};

}  // namespace bridge
