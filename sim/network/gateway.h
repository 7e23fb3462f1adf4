// The network's gateway on the air: a node of its own that hears the uplink
// frames its receiver takes (hearing.h: half-duplex, its channel plan, its
// sensitivity, what its demodulator locks on, the air's collision rule),
// hands join requests to the join server and data frames to the network
// server, and puts the answers back on the air in the device's receive
// windows, within its own duty cycle. What it answers, and which faults it
// plays (a spoilt first join accept, hostile downlinks, a server that loses
// the session), follow a scenario and the downlinks queued by the test. A
// record of what it heard and sent stays readable afterwards, the frames it
// did not take and the downlinks it did not send among it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "air.h"
#include "beacon.h"
#include "clock.h"
#include "duty_cycle.h"
#include "gateway_plan.h"
#include "hearing.h"
#include "join_server.h"
#include "link_record.h"
#include "network_server.h"

namespace sim {

// Receive windows after an uplink: RX1 on the uplink's channel and data
// rate after the delay, RX2 one second later on the RX2 channel (before a
// session: RX2_FREQ_HZ at SF12).
inline constexpr cycles_t JOIN_ACCEPT_DELAY1 = sec_to_cycles(5);
inline constexpr cycles_t JOIN_ACCEPT_DELAY2 = sec_to_cycles(6);
inline constexpr cycles_t RX2_AFTER_RX1 = sec_to_cycles(1);
inline constexpr int RX2_SF = 12;

// Faults played on the first accepted join request only; every later one
// is answered normally in the scenario's window.
enum class JoinFault {
    None,
    // The accept goes out in the scenario's window with one byte flipped, so
    // the device's MIC check refuses it and it must try again.
    CorruptFirstAccept,
    // A corrupted accept in RX1, then the valid one in RX2 of the same request.
    CorruptRx1ThenValidRx2,
    // The valid accept with one byte appended, in the scenario's window: the
    // device must refuse it on its length alone.
    OversizedFirstAccept,
    // An accept under MHDR 0x40 (an unconfirmed uplink's) with the MIC
    // computed over that header, in the scenario's window: only the device's
    // header check can refuse it.
    WrongHeaderFirstAccept,
};

// A span of simulated time in which the gateway is down: it hears no uplink
// that overlaps it and sends nothing (accept or downlink) that would; what
// it had built for such a window, a queued downlink included, is lost as a
// frame lost on the air would be. Beacons, on their own timer, go on.
struct Outage {
    cycles_t start = 0;
    cycles_t length = 0;
};

struct GatewayScenario {
    JoinWindow join_window = JoinWindow::Rx1;
    JoinFault join_fault = JoinFault::None;
    // What the gateway sends at: in RX1 on the 868 MHz channels (25 mW),
    // in RX2 on 869.525 MHz (500 mW).
    double downlink_power_dbm = 14.0;
    // A confirmed data frame (new or repeated) is acknowledged: in the
    // downlink that answers it, or an empty one (ACK, no port) in RX1.
    bool ack_confirmed = true;
    // Probability in [0, 1] that the gateway misses an uplink it would
    // otherwise hear (join requests and data frames alike).
    double uplink_loss = 0.0;
    // Probability in [0, 1] that a data frame no queued downlink answers
    // gets a hostile downlink (see hostile.h) in RX1.
    double hostile_rate = 0.0;
    // Seeds the draws of the two above (and of the hostile kinds and their
    // MAC commands); the same seed, the same run.
    uint64_t seed = 1;
    // Spans in which the gateway is down.
    std::vector<Outage> outages{};
    // Times at which the network server loses the device's session (a
    // restarted server, the device deleted and added again): from then on it
    // ignores the old session's uplinks and accepts a new join.
    std::vector<cycles_t> forget_session_at{};
    // The gateway keeps its own duty cycle: a downlink goes in RX1 when its
    // sub-band allows it then, else in RX2, else not at all.
    bool own_duty_cycle = true;
    // The channels and rates the gateway demodulates (gateway_plan.h).
    GatewayPlan plan = eu868_8_plan();
    // Join accepts carry a CFList of the plan's channels beyond the three
    // defaults (unless the join server's config names its own list).
    bool cf_list = true;
    // ADR and answers to ADRACKReq.
    ServerPolicy server{};
    double rx2_power_dbm = 27.0;
    // Beacons every 128 s under the join server's network identifier, sent
    // from the gateway's node (off unless enabled; draws of their own;
    // taken when the gateway is built).
    BeaconScenario beacons{};
    // A data frame that asks for the beacon timing (BeaconTimingReq) and no
    // queued downlink answers gets a BeaconTimingAns in RX1 while beacons
    // are sent: the time from that downlink's end to the next beacon in
    // 30 ms units, and the index of the beacon's frequency in the device's
    // channel table.
    bool answer_beacon_timing = true;
    uint8_t beacon_channel_index = 5;
};

// The lenient network of the engine's own tests, which must hear every frame
// and see no downlink the test did not ask for: the gateway hears every
// EU868 rate on every frequency of the band, accepts carry no CFList, the
// server runs no ADR, leaves ADRACKReq and confirmed frames unanswered,
// sends each request once and MAC commands in FOpts while they fit, and
// both windows go out at 14 dBm.
// GatewayScenario{} is the deployed network.
GatewayScenario lenient_gateway();

struct JoinRequestSeen {
    RxInfo rx;
    Bytes frame;
    JoinStatus status = JoinStatus::BadLength;
    uint16_t dev_nonce = 0;
};

struct AcceptSent {
    cycles_t start = 0;
    JoinWindow window = JoinWindow::Rx1;
    bool corrupted = false;  // spoilt by the scenario's fault
    uint64_t frame_id = 0;   // on the air's log
    Bytes bytes;
};

// Every data frame heard, with the network server's verdict; the accepted
// ones, decrypted, are in Gateway::uplinks().
struct DataFrameSeen {
    RxInfo rx;
    UplinkStatus status = UplinkStatus::Malformed;
};

// A frame from the device the gateway did not take, and why.
struct UnheardFrame {
    uint64_t frame_id = 0;            // on the air's log
    cycles_t time = 0;                // its end
    uint32_t freq_hz = 0;
    std::optional<int> dr;            // none: no EU868 uplink rate
    Unheard reason = Unheard::OffPlan;
};

// Why a downlink the network had for the device did not go out.
enum class NotSent {
    DutyCycle,   // neither window's sub-band allowed it then
    TooLong,     // longer than its data rate allows
    Outage,      // built while the gateway was down: lost
    Count,
};

inline constexpr std::size_t NOT_SENT_REASONS = static_cast<std::size_t>(NotSent::Count);

// "duty cycle", ...; and duty_cycle, ... (for JSON keys)
const char* to_string(NotSent n);
const char* key_of(NotSent n);

struct DownlinkNotSent {
    cycles_t time = 0;                    // of the window it was meant for
    JoinWindow window = JoinWindow::Rx1;  // the first window it was meant for
    NotSent reason = NotSent::DutyCycle;
    bool accept = false;                  // a join accept, not a data downlink
};

struct DownlinkSent {
    cycles_t start = 0;
    JoinWindow window = JoinWindow::Rx1;  // of the uplink it answers; None in a ping slot
    // The counter it was built with; a replay's is the replayed frame's,
    // raw bytes have none (0).
    uint32_t fcnt = 0;
    uint64_t frame_id = 0;
    Bytes bytes;
    DownlinkRequest request;   // what made it (is_hostile() tells the faults)
    // The network's own (an acknowledgement, ADR, an answer to ADRACKReq),
    // not a queued request.
    bool auto_ack = false;
};

// Data rate of an EU868 125 kHz LoRa channel: DR0..DR5 = SF12..SF7.
int dr_of_sf(int sf);
int sf_of_dr(int dr);

// A downlink as the gateway sends it: LoRa, IQ inverted, no payload CRC,
// explicit header, coding rate 4/5, 8 preamble symbols, 125 kHz unless
// told otherwise.
Transmission downlink_frame(uint32_t freq_hz, int sf, cycles_t start, double power_dbm,
                            const Bytes& payload, int bw_hz = 125000);

// A downlink at an EU868 data rate, 0..MAX_DR: DR6 is SF7 at 250 kHz, DR7 a
// 50 kbit/s FSK frame (5 preamble bytes, 3 sync bytes, length byte, CRC).
Transmission downlink_at_dr(int dr, uint32_t freq_hz, cycles_t start, double power_dbm, const Bytes& payload);

// Takes the frames the gateway hears in place of its own join and network
// servers: a bridge to a network server outside the simulation.
class HeardFrames {
public:
    virtual ~HeardFrames() = default;
    // A frame from the device that the gateway took (its plan, sensitivity,
    // the air and the scenario's losses all passed), with how it heard it.
    virtual void heard(const Transmission& frame, const Hearing& h) = 0;
};

class Gateway : public AirListener, private TimedSource {
public:
    Gateway(Air& air, const Provisioning& device, const JoinServerConfig& config,
            GatewayScenario scenario = {});
    ~Gateway() override;
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    int node() const { return node_; }
    // From now on every frame taken goes to `sink`, and the gateway's own
    // servers hear nothing; null gives the frames back to them.
    void forward_to(HeardFrames* sink) { forward_ = sink; }
    GatewayScenario& scenario() { return scenario_; }
    JoinServer& join_server() { return join_server_; }
    NetworkServer& network_server() { return network_server_; }

    // Sent in order, one per received data frame, each in its own window
    // once its after_uplinks frames have passed (counted from the frame the
    // previous one answered, or from now when none waits). A new session
    // drops them if the old one had carried uplinks.
    void queue_downlink(const DownlinkRequest& d);
    std::size_t downlinks_pending() const { return downlinks_queued_.size(); }
    // The network server loses the device's session now (and the join
    // server its record of DevNonces, and the queue its downlinks), as
    // GatewayScenario::forget_session_at does at its times.
    void forget_session();

    // Sends d now for the ping slot `slot` (0 the first) of the beacon
    // period that beacon `beacon_index` opens, as a device with ping period
    // exponent intv_exp listens: at SF9 on the ping channel. Recorded among
    // downlinks() with window None. False when that slot has passed or the
    // gateway is down then.
    bool send_in_ping_slot(const DownlinkRequest& d, int beacon_index, int intv_exp, int slot = 0);

    const std::vector<JoinRequestSeen>& join_requests() const { return join_requests_; }
    const std::vector<AcceptSent>& accepts() const { return accepts_; }
    const std::vector<DataFrameSeen>& data_frames() const { return data_frames_; }
    const std::vector<Uplink>& uplinks() const { return network_server_.uplinks(); }
    const std::vector<DownlinkSent>& downlinks() const { return downlinks_; }
    // Every device frame not taken, in order, with its reason (those of
    // the two counts below included).
    const std::vector<UnheardFrame>& unheard() const { return unheard_; }
    // Uplinks heard but dropped by the scenario's uplink loss.
    uint64_t uplinks_missed() const { return uplinks_missed_; }
    // Uplinks that overlapped an outage (not counted above).
    uint64_t uplinks_missed_in_outage() const { return uplinks_missed_in_outage_; }
    // Rejoin requests (message type 110) heard and dropped.
    uint64_t rejoin_requests() const { return rejoin_requests_; }
    // Every frame the device put on the air, whether or not it was lost or
    // the gateway down: the air time per regulatory sub-band.
    const DutyCycleWatch& duty_cycle() const { return duty_cycle_; }
    // The gateway's own frames (accepts, downlinks, beacons) the same way.
    const DutyCycleWatch& own_duty_cycle() const { return own_duty_; }
    // Downlinks and accepts not sent, and why, in order.
    const std::vector<DownlinkNotSent>& not_sent() const { return not_sent_; }
    // Downlinks and accepts sent in RX2 because RX1's sub-band had no room.
    uint64_t moved_to_rx2() const { return moved_to_rx2_; }
    // Every frame on the air as it started, by kind (link_record.h).
    const FrameTally& frames_seen() const { return frames_seen_; }
    // The SNR margin of the join requests and data frames it took.
    std::optional<SnrMargin> snr_margin() const { return snr_margin_.margin(); }
    const BeaconSender& beacons() const { return beacons_; }

    void frame_started(const Transmission& frame) override;
    void frame_ended(const Transmission& frame) override;

private:
    void on_event(cycles_t now) override;
    void schedule_forgetting();
    std::optional<DownlinkRequest> take_queued();
    void send_composed(const DownlinkRequest& d, const Bytes& server, const RxInfo& rx, bool own);
    int window_dr(JoinWindow w, const RxInfo& rx) const;
    bool room_for(const Transmission& t) const;
    void note_not_sent(cycles_t time, JoinWindow w, NotSent why, bool accept);
    void note_unheard(const Transmission& frame, const Hearing& h, Unheard why);
    bool down_during(cycles_t start, cycles_t end) const;
    bool down_for(const Transmission& t) const;
    bool chance(double p);
    void send_hostile(const RxInfo& rx);
    void on_join_request(const Bytes& bytes, const RxInfo& rx);
    void send_accept(const Bytes& bytes, const RxInfo& rx, JoinWindow window, bool corrupted);
    void on_data_frame(const Bytes& bytes, const RxInfo& rx);
    void answer(const Uplink& u);
    void send_downlink(const DownlinkRequest& d, const RxInfo& rx, bool auto_ack, int max_sends);
    bool asks_beacon_timing(const Uplink& u) const;
    DownlinkRequest beacon_timing_answer(const Uplink& u) const;
    bool record_downlink(DownlinkSent sent, Transmission t);
    Transmission in_window(JoinWindow w, const RxInfo& rx, const Bytes& bytes) const;
    JoinWindow window_for(const Transmission& rx1, int rx1_rate, int rx2_rate, const RxInfo& rx,
                          double device_power_dbm) const;
    JoinWindow accept_window(const RxInfo& rx) const;
    bool busy_during(cycles_t start, cycles_t end) const;

    Air& air_;
    int node_;
    HeardFrames* forward_ = nullptr;
    Key app_key_;       // to build the faulty accepts the scenario asks for
    GatewayScenario scenario_;
    JoinServer join_server_;
    NetworkServer network_server_;
    bool fault_played_ = false;
    std::deque<DownlinkRequest> downlinks_queued_;
    int frames_passed_ = 0;   // unanswered by the front of the queue
    std::vector<JoinRequestSeen> join_requests_;
    std::vector<AcceptSent> accepts_;
    std::vector<DataFrameSeen> data_frames_;
    std::vector<DownlinkSent> downlinks_;
    std::vector<UnheardFrame> unheard_;
    std::mt19937_64 rng_;
    uint64_t uplinks_missed_ = 0;
    uint64_t uplinks_missed_in_outage_ = 0;
    uint64_t rejoin_requests_ = 0;
    DutyCycleWatch duty_cycle_;
    DutyCycleWatch own_duty_;
    // Own frames booked in own_duty_ that have not started yet (the others
    // that start are beacons, booked then).
    std::vector<uint64_t> booked_;
    std::vector<DownlinkNotSent> not_sent_;
    uint64_t moved_to_rx2_ = 0;
    std::size_t forgotten_ = 0;   // forget_session_at times passed
    FrameTally frames_seen_;
    SnrMarginTally snr_margin_;
    BeaconSender beacons_;
};

}  // namespace sim
