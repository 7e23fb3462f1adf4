#include "gateway_bridge.h"

#include <cstdio>
#include <thread>
#include <tuple>
#include <utility>

#include "concentrator_clock.h"
#include "tx_judge.h"

namespace bridge {

namespace {

// The gateway's time at simulated time 0 on the wall clock: now, as the run
// starts.
std::chrono::system_clock::time_point utc_now()
{
    return std::chrono::system_clock::now();
}

std::string codr_of(int cr)
{
    return "4/" + std::to_string(4 + cr);
}

// The demodulator of the plan that took the frame: the index of the first
// channel that carries its rate within the channel's reach, and that
// channel's frequency, which is what a concentrator reports (the device's
// synthesiser is a few tens of hertz off it). A plan that hears everything
// has no channels: index 0 and the frame's own frequency.
std::pair<int, uint32_t> channel_of(const sim::GatewayPlan& plan, const sim::Transmission& frame, int dr)
{
    for (std::size_t i = 0; i < plan.channels.size(); ++i) {
        const sim::PlanChannel& c = plan.channels[i];
        if (sim::within_channel(frame.freq_hz, c.freq_hz, frame.lora ? frame.bw_hz : 50000) && dr >= c.dr_min &&
            dr <= c.dr_max) {
            return {static_cast<int>(i), c.freq_hz};
        }
    }
    return {0, frame.freq_hz};
}

}  // namespace

std::unique_ptr<GatewayBridge> GatewayBridge::open(sim::Air& air, sim::Gateway& gateway, const BridgeConfig& config,
                                                   std::string& error)
{
    const std::optional<Endpoint> server = resolve(config.server, error);
    if (!server) {
        error = "--gateway-bridge " + error;
        return nullptr;
    }
    std::optional<UdpSocket> socket = UdpSocket::connect_to(*server, error);
    if (!socket) {
        return nullptr;
    }
    return std::unique_ptr<GatewayBridge>(
        new GatewayBridge(air, gateway, std::move(*socket), config, config.server + " (" + server->text() + ")"));
}

GatewayBridge::GatewayBridge(sim::Air& air, sim::Gateway& gateway, UdpSocket socket, const BridgeConfig& config,
                             std::string server_text)
    : air_(air),
      gateway_(gateway),
      socket_(std::move(socket)),
      config_(config),
      server_text_(std::move(server_text)),
      wall_start_(std::chrono::steady_clock::now()),
      utc_start_(utc_now()),
      sim_start_(air.clock().now()),
      forwarder_(config.gateway_eui, config.timing, config.seed,
                 utc_start_ - std::chrono::microseconds(sim_start_ / CYCLES_PER_US))
{
    gateway_.forward_to(this);
    sim::Clock& clock = air_.clock();
    clock.add(*this);
    clock.schedule(*this, clock.now());
}

GatewayBridge::~GatewayBridge()
{
    gateway_.forward_to(nullptr);
    air_.clock().remove(*this);
}

BridgeCounts GatewayBridge::counts() const
{
    BridgeCounts c = counts_;
    c.protocol = forwarder_.counts();
    return c;
}

uint32_t GatewayBridge::tmst(sim::cycles_t t) const
{
    return tmst_at(t, config_.tmst_start);
}

void GatewayBridge::on_event(sim::cycles_t now)
{
    if (!started_) {
        // The wall clock is taken from here: what the board did before
        // (building it, loading an image) is no delay of the simulation.
        started_ = true;
        wall_start_ = std::chrono::steady_clock::now();
        utc_start_ = utc_now();
        sim_start_ = now;
    }
    if (config_.pace) {
        wait_for_wall_clock(now);
    }
    std::string error;
    while (std::optional<Received> r = socket_.receive(std::chrono::microseconds(0), error)) {
        take(*r, now);
    }
    if (!error.empty()) {
        socket_error(error);
    }
    for (const Bytes& d : forwarder_.due(now)) {
        send(d);
    }
    flush_notes();
    air_.clock().schedule(*this, now + PERIOD);
}

// Sleeps until the wall clock reaches `now`, taking the server's datagrams
// as they come; notes how far behind the wall clock the simulation is.
void GatewayBridge::wait_for_wall_clock(sim::cycles_t now)
{
    const auto due = wall_start_ + std::chrono::microseconds((now - sim_start_) / CYCLES_PER_US);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            const double behind_ms = -left.count() / 1000.0;
            counts_.behind_wall_ms = std::max(counts_.behind_wall_ms, behind_ms);
            return;
        }
        std::string error;
        if (std::optional<Received> r = socket_.receive(left, error)) {
            take(*r, now);
        } else if (!error.empty()) {
            socket_error(error);
            // A refusal comes back at once: wait out the rest without the
            // socket rather than spin on it.
            std::this_thread::sleep_until(due);
        }
    }
}

void GatewayBridge::take(const Received& r, sim::cycles_t now)
{
    socket_failing_ = false;
    if (const std::optional<TxRequest> request = forwarder_.receive(r.bytes, now)) {
        send_txpk(*request, now);
    }
}

void GatewayBridge::send_txpk(const TxRequest& request, sim::cycles_t now)
{
    const TxVerdict v = judge_txpk(request.txpk, now, tmst(now), booked(now));
    if (v.error == TxError::None) {
        sim::Transmission frame = v.frame;
        frame.source = gateway_.node();
        sent_.push_back(air_.transmit(frame));
        counts_.frames_sent++;
        forwarder_.frame_sent();
        watch_duty_cycle(air_.frame(sent_.back()));
    } else {
        char line[160];
        std::snprintf(line, sizeof line, "txpk not sent, TX_ACK %s: %s at tmst %u (now %u), %.6f MHz, %d dBm",
                      tx_error_name(v.error), request.txpk.imme ? "immediately" : "due",
                      request.txpk.tmst.value_or(0), tmst(now), request.txpk.freq_hz / 1e6,
                      request.txpk.powe_dbm.value_or(TX_POWER_DEFAULT_DBM));
        note(line);
    }
    send(forwarder_.tx_ack(request.token, v.error));
}

// A packet forwarder sends what the server asks, duty cycle or not: keeping
// to it is the server's part. The gateway still counts its air time per
// sub-band and says when the server took it over the hourly allowance.
void GatewayBridge::watch_duty_cycle(const sim::Transmission& frame)
{
    duty_.add(frame.freq_hz, frame.start, frame.end);
    const std::size_t band = sim::sub_band_of(frame.freq_hz);
    const sim::BandUse use = duty_.use(band);
    if (!use.exceeded()) {
        return;
    }
    counts_.frames_over_duty_cycle++;
    if (!told_over_[band]) {
        told_over_[band] = true;
        char line[200];
        std::snprintf(line, sizeof line,
                      "the server's downlinks take the gateway over its duty cycle in %s: %.1f s on the air in an "
                      "hour, %.1f s allowed (sent all the same, as a packet forwarder does)",
                      sim::sub_band_name(band), double(use.busiest_hour) / sim::CPU_HZ,
                      double(use.allowance) / sim::CPU_HZ);
        note(line);
    }
}

// The gateway's own frames that have not ended: a new one may not overlap
// them.
std::vector<sim::Transmission> GatewayBridge::booked(sim::cycles_t now)
{
    while (!sent_.empty() && air_.frame(sent_.front()).end <= now) {
        sent_.pop_front();
    }
    std::vector<sim::Transmission> out;
    for (uint64_t id : sent_) {
        out.push_back(air_.frame(id));
    }
    return out;
}

void GatewayBridge::heard(const sim::Transmission& frame, const sim::Hearing& h)
{
    forwarder_.frame_received();
    send(forwarder_.push({rxpk_of(frame, h)}, air_.clock().now()));
    flush_notes();
}

RxPacket GatewayBridge::rxpk_of(const sim::Transmission& frame, const sim::Hearing& h) const
{
    RxPacket r;
    r.time = rx_time(utc_start_ + std::chrono::microseconds((frame.end - sim_start_) / CYCLES_PER_US));
    r.tmst = tmst(frame.end);
    std::tie(r.chan, r.freq_hz) = channel_of(gateway_.scenario().plan, frame, h.dr.value_or(0));
    r.rfch = 0;
    r.stat = 1;
    r.mod.lora = frame.lora;
    r.mod.sf = frame.sf;
    r.mod.bw_khz = frame.bw_hz / 1000;
    r.mod.bitrate = frame.bitrate;
    r.codr = codr_of(frame.cr);
    r.rssi_dbm = h.rssi_dbm;
    r.lsnr_db = h.snr_db;
    r.data = frame.payload;
    return r;
}

void GatewayBridge::send(const Bytes& datagram)
{
    std::string error;
    if (!socket_.send(datagram, error)) {
        socket_error(error);
    }
}

// A run of failures is told once; the protocol's own counts show the rest.
void GatewayBridge::socket_error(const std::string& error)
{
    counts_.socket_errors++;
    if (!socket_failing_) {
        note("the server at " + server_text_ + ": " + error);
    }
    socket_failing_ = true;
}

void GatewayBridge::flush_notes()
{
    for (const std::string& line : forwarder_.take_notes()) {
        note(line);
    }
}

void GatewayBridge::note(const std::string& line)
{
    if (sink_) {
        sink_(line);
    } else {
        kept_notes_.push_back(line);
    }
}

}  // namespace bridge
