// The simulated gateway as a packet forwarder: every frame it hears goes to
// a network server as PUSH_DATA over UDP, with its keep-alives and stat
// reports; each PULL_RESP the server sends is judged as a concentrator
// judges it and put on the air from the gateway at its `tmst`, and answered
// with TX_ACK. The gateway's receiver (its plan, sensitivity, half-duplex
// deafness, the scenario's losses) stays the simulated one; its own join
// and network servers hear nothing meanwhile.
//
// A network server's clock is the wall clock, so the bridge also holds the
// simulation to it: a timed event every PERIOD of simulated time waits until
// the wall clock has caught up, reading the server's datagrams while it
// waits. The simulation is never ahead of the wall clock by more than PERIOD.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "datagram.h"
#include "duty_cycle.h"
#include "forwarder.h"
#include "gateway.h"
#include "packets.h"
#include "udp_socket.h"

namespace bridge {

struct BridgeConfig {
    std::string server;                  // HOST:PORT
    Eui gateway_eui{};
    ForwarderTiming timing{};
    uint32_t tmst_start = 0;             // the counter's value at simulated time 0
    uint64_t seed = 1;                   // tokens
    // Hold the simulation to the wall clock (off only for tests that drive
    // the clock themselves).
    bool pace = true;
};

struct BridgeCounts {
    ForwarderCounts protocol;
    uint64_t frames_sent = 0;            // txpk put on the air
    // Of those, sent although they took the gateway's sub-band over its
    // allowance in an hour: a packet forwarder keeps no duty cycle of its
    // own, the server that asked should have.
    uint64_t frames_over_duty_cycle = 0;
    uint64_t socket_errors = 0;
    // How far the simulation fell behind the wall clock at worst: a slow
    // host makes the device's windows late for the server.
    double behind_wall_ms = 0;
};

class GatewayBridge : public sim::TimedSource, public sim::HeardFrames {
public:
    static constexpr sim::cycles_t PERIOD = sim::ms_to_cycles(10);

    // Resolves the server and opens the socket; nullptr with `error` set
    // when either fails. From then on the gateway forwards to the bridge.
    static std::unique_ptr<GatewayBridge> open(sim::Air& air, sim::Gateway& gateway, const BridgeConfig& config,
                                               std::string& error);
    ~GatewayBridge() override;
    GatewayBridge(const GatewayBridge&) = delete;
    GatewayBridge& operator=(const GatewayBridge&) = delete;

    // Lines for the user (a server that stops answering, a txpk refused);
    // without a sink they are kept for notes().
    void on_note(std::function<void(const std::string&)> sink) { sink_ = std::move(sink); }
    const std::vector<std::string>& notes() const { return kept_notes_; }

    BridgeCounts counts() const;
    const std::string& server() const { return server_text_; }
    // The concentrator's counter at simulated time t.
    uint32_t tmst(sim::cycles_t t) const;

    void on_event(sim::cycles_t now) override;
    void heard(const sim::Transmission& frame, const sim::Hearing& h) override;

private:
    GatewayBridge(sim::Air& air, sim::Gateway& gateway, UdpSocket socket, const BridgeConfig& config,
                  std::string server_text);

    void wait_for_wall_clock(sim::cycles_t now);
    void take(const Received& r, sim::cycles_t now);
    void send_txpk(const TxRequest& request, sim::cycles_t now);
    void watch_duty_cycle(const sim::Transmission& frame);
    std::vector<sim::Transmission> booked(sim::cycles_t now);
    void send(const Bytes& datagram);
    void socket_error(const std::string& error);
    void flush_notes();
    void note(const std::string& line);
    RxPacket rxpk_of(const sim::Transmission& frame, const sim::Hearing& h) const;

    sim::Air& air_;
    sim::Gateway& gateway_;
    UdpSocket socket_;
    BridgeConfig config_;
    std::string server_text_;
    std::chrono::steady_clock::time_point wall_start_;
    std::chrono::system_clock::time_point utc_start_;
    sim::cycles_t sim_start_ = 0;
    Forwarder forwarder_;
    std::deque<uint64_t> sent_;          // the air's ids of the frames it sent, still to end
    // The gateway's own air time by sub-band; a band told over its
    // allowance once.
    sim::DutyCycleWatch duty_;
    std::array<bool, sim::DUTY_BANDS> told_over_{};
    bool socket_failing_ = false;
    bool started_ = false;
    BridgeCounts counts_;
    std::function<void(const std::string&)> sink_;
    std::vector<std::string> kept_notes_;
};

}  // namespace bridge
