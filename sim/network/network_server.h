// The network server's frame logic for one device session: checks and
// decrypts uplinks, keeps the record of accepted ones, and builds downlinks
// with its own counter. It keeps its view of the device's settings, changed
// only by the answers that acknowledge what it asked (mac_requests.h), asks
// again what went unanswered (request_book.h), runs ADR on the device's
// uplinks (adr.h) and adds the gateway's channels a join did not give the
// device. It can lose the session, as a restarted server or a device
// deleted and added again does. No radio timing here; the gateway feeds it
// frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "adr.h"
#include "clock.h"
#include "frames.h"
#include "gateway_plan.h"
#include "join_server.h"
#include "mac_commands.h"
#include "mac_requests.h"
#include "request_book.h"

namespace sim {

// Uplink counters may skip at most this many frames (lost on the air)
// before the network stops recognising them.
inline constexpr uint32_t MAX_FCNT_GAP = 16384;

// How the frame arrived, given by the gateway.
struct RxInfo {
    cycles_t time = 0;
    uint32_t freq_hz = 0;
    int dr = 0;
    double rssi_dbm = 0;
    double snr_db = 0;
};

struct Uplink {
    RxInfo rx;
    uint32_t dev_addr = 0;
    uint32_t fcnt = 0;                 // the rebuilt 32-bit counter
    bool confirmed = false;
    bool ack = false;
    bool adr = false;
    bool adr_ack_req = false;
    Bytes fopts;
    std::optional<uint8_t> port;
    Bytes payload;                     // decrypted FRMPayload
    // The device's MAC answers read from FOpts, in order; truncated when an
    // unknown command byte (or one cut short) ended the reading.
    std::vector<MacCommand> answers;
    bool answers_truncated = false;
};

enum class UplinkStatus {
    Accepted,
    // The same confirmed frame again (the device did not hear the ACK): the
    // MIC checks, nothing is recorded, the network should acknowledge again.
    Retransmission,
    // The same unconfirmed frame again, a copy the device sends under
    // NbTrans: the MIC checks, it is delivered once, nothing is answered.
    Repetition,
    NoSession,
    Malformed,
    NotUplink,
    WrongDevAddr,
    Replayed,          // counter at or behind the last accepted one
    CounterGapTooLarge,
    BadMic,
    FOptsWithPortZero,
};

const char* to_string(UplinkStatus s);

struct UplinkResult {
    UplinkStatus status = UplinkStatus::Malformed;
    std::optional<Uplink> uplink;      // Accepted, Retransmission and Repetition

    bool accepted() const { return status == UplinkStatus::Accepted; }
};

// The receive window a frame goes out in, after the uplink it answers.
enum class JoinWindow { Rx1, Rx2, None };

const char* to_string(JoinWindow w);

// What the network wants to send; the builder fills in address and counter.
// The fields from `dev_addr` on play a faulty or hostile network; left at
// their defaults the frame is the well-formed one.
struct DownlinkRequest {
    bool confirmed = false;
    bool ack = false;
    bool fpending = false;
    bool adr = false;
    // MAC commands exactly in FOpts (at most 15 bytes), as given.
    Bytes fopts;
    std::optional<uint8_t> port;
    Bytes payload;                     // in clear; encrypted by the builder
    // MAC commands the server lays out as it does its own (compose.h): in
    // FOpts beside a payload when they fit, else on port 0 (the payload
    // then waits for the next downlink). Neither with `fopts` nor with a
    // payload on port 0.
    Bytes mac;

    // When the gateway sends it: in RX1 or RX2 of the data frame it answers,
    // after letting this many received data frames (new uplinks and
    // repetitions of a confirmed one alike) pass unanswered.
    JoinWindow window = JoinWindow::Rx1;
    int after_uplinks = 0;
    // Sent at this data rate in its window, whatever rate the network would
    // choose (a network that answers in RX1 at an offset from the uplink's).
    std::optional<int> dr;

    // Built for another address, MIC and encryption under that address.
    std::optional<uint32_t> dev_addr;
    bool bad_mic = false;              // the MIC's bits inverted
    std::optional<uint8_t> mhdr;       // replaces the header; the MIC covers it
    // Replaces FCtrl's FOptsLen once FOpts is laid out; the MIC covers it.
    std::optional<uint8_t> fopts_len;
    // The downlink counter jumps ahead by this first, and stays there.
    uint32_t fcnt_skip = 0;
    // Sent by the gateway as they are, nothing built, no counter used: the
    // previous downlink's bytes again, or exactly these bytes.
    bool replay_last = false;
    std::optional<Bytes> raw;
};

// Whether the request plays any of the faults above.
bool is_hostile(const DownlinkRequest& d);

// A request goes out at most this many times (the first and three more)
// before the server gives up on its answer: with a third of the frames lost
// each way, one request in a hundred is given up.
inline constexpr int REQUEST_SENDS = 4;

// What the network server sends of its own accord, as deployed servers do.
struct ServerPolicy {
    // LinkADRReq from the SNR of the device's last ADR_HISTORY uplinks, for
    // uplinks with the ADR bit.
    bool adr = true;
    double installation_margin_db = ADR_INSTALLATION_MARGIN_DB;
    // NbTrans in ADR's LinkADRReq: each unconfirmed uplink sent this often.
    int nb_trans = 1;
    // Every defined channel wanted is asked as ChMaskCntl 6 (every channel
    // on); false: as a mask under ChMaskCntl 0, as older servers do. (False
    // for now: the device does not yet take ChMaskCntl 6.)
    bool all_channels_as_cntl6 = false;
    // ADR's channel mask as a block of two LinkADRReq, ChMaskCntl 6 (every
    // channel on) then ChMaskCntl 0 with the mask, as servers written for
    // several regions send it; otherwise one command.
    bool link_adr_block = false;
    // An uplink with ADRACKReq gets a downlink (an empty one when there is
    // nothing else to send).
    bool answer_adr_ack_req = true;
    // MAC commands without an application payload go on port 0; false:
    // in FOpts while they fit, as older servers send them. (False for now:
    // the device does not yet take commands on port 0.)
    bool commands_on_port0 = false;
    // Times a request goes out before the server gives up on its answer;
    // 1 sends each once.
    int request_sends = REQUEST_SENDS;
    // The gateway's channels the device did not get from the join (no
    // CFList) are added by NewChannelReq after it.
    bool add_channels = true;
};

// The RX1 data rate of an uplink's rate under an RX1 offset: EU868 steps
// down by the offset, never below DR0.
int rx1_dr(int uplink_dr, int offset);

// Rebuilds the 32-bit counter from its 16 bits on the air: the smallest
// value from next on whose low half matches; nullopt when that needs more
// than MAX_FCNT_GAP skipped frames.
std::optional<uint32_t> rebuild_fcnt(uint32_t next, uint16_t fcnt16);

// A whole downlink frame: FRMPayload encrypted and MIC computed, dir = down,
// with the request's frame faults (address, MIC, header, FOptsLen) applied.
// A request that builds nothing (replay_last, raw) is refused.
Bytes build_data_frame_down(const Session& s, uint32_t fcnt_down, const DownlinkRequest& d);

class NetworkServer {
public:
    // A join opens a new session: counters restart, the log stays.
    void start_session(const Session& s);
    bool has_session() const { return session_.has_value(); }
    const Session& session() const { return *session_; }
    // The session is lost: every uplink is NoSession until the next join.
    void forget();

    UplinkResult handle_uplink(const Bytes& frame, const RxInfo& rx);

    // Uses the next downlink counter (after the request's fcnt_skip). The
    // MAC requests in it wait for the device's answers in its next uplink
    // and go out again, up to `max_sends` times in all, until answered.
    Bytes build_downlink(const DownlinkRequest& d, int max_sends = 1);

    // The MAC commands the server wants in its next downlink after an
    // uplink: the open requests it sends again (but those the `queued`
    // commands ask anew), then NewChannelReq for the gateway's channels the
    // device lacks, then a LinkADRReq when ADR asks for a change (with the
    // mask of the device's channels the gateway's plan hears); empty when it
    // has nothing to ask.
    Bytes server_commands(const Uplink& u, const ServerPolicy& p, const GatewayPlan& plan,
                          const Bytes& queued = {}) const;

    const std::vector<Uplink>& uplinks() const { return uplinks_; }
    uint32_t next_fcnt_up() const { return next_fcnt_up_; }
    uint32_t next_fcnt_down() const { return next_fcnt_down_; }

    // The device's settings as the network knows them: the accept's, then
    // each request the device acknowledged.
    const DeviceSettings& device() const { return device_; }
    Rx2Settings rx2() const { return device_.rx2; }
    // What the last downlink asked, until the next uplink settles it.
    MacRequests asked() const { return book_.asked(); }
    const RequestBook& requests() const { return book_; }

    // ADR's record: the SNR history of this session, and over the run the
    // LinkADRReq sent, acknowledged and refused.
    const SnrHistory& snr_history() const { return snr_; }
    std::optional<int> last_uplink_dr() const { return last_dr_; }
    uint64_t link_adr_sent() const { return link_adr_sent_; }
    uint64_t link_adr_acked() const { return link_adr_acked_; }
    uint64_t link_adr_refused() const { return link_adr_refused_; }
    // Over the run: copies of an uplink (Repetition) and sessions lost.
    uint64_t repetitions() const { return repetitions_; }
    uint64_t sessions_forgotten() const { return sessions_forgotten_; }

private:
    void take_answers(const Uplink& u);
    std::optional<LinkAdrRequest> adr_request(const Uplink& u, const ServerPolicy& p, const GatewayPlan& plan) const;
    Bytes missing_channels(const ServerPolicy& p, const GatewayPlan& plan, const RequestBook& anew) const;
    uint16_t planned_mask(const GatewayPlan& plan) const;
    UplinkResult check_repeat(const DataFrame& f, const Bytes& frame, const RxInfo& rx);
    Uplink decode(const DataFrame& f, uint32_t fcnt, const RxInfo& rx) const;
    bool mic_ok(const DataFrame& f, const Bytes& frame, uint32_t fcnt) const;

    std::optional<Session> session_;
    uint32_t next_fcnt_up_ = 0;
    bool any_uplink_ = false;
    uint32_t next_fcnt_down_ = 0;
    DeviceSettings device_;
    RequestBook book_;
    SnrHistory snr_;
    std::optional<int> last_dr_;
    // The last LinkADRReq the device refused or never answered: not asked
    // again unless ADR comes to another answer.
    std::optional<LinkAdrRequest> refused_;
    // Channels whose NewChannelReq the device refused or never answered.
    uint16_t channels_refused_ = 0;
    uint64_t link_adr_sent_ = 0;
    uint64_t link_adr_acked_ = 0;
    uint64_t link_adr_refused_ = 0;
    uint64_t repetitions_ = 0;
    uint64_t sessions_forgotten_ = 0;
    std::vector<Uplink> uplinks_;
};

}  // namespace sim
