// The network server's frame logic for one device session: checks and
// decrypts uplinks, keeps the record of accepted ones, and builds downlinks
// with its own counter. No radio timing here; the gateway feeds it frames.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "clock.h"
#include "frames.h"
#include "join_server.h"
#include "mac_commands.h"

namespace sim {

// Uplink counters may skip at most this many frames (lost on the air)
// before the network stops recognising them.
inline constexpr uint32_t MAX_FCNT_GAP = 16384;

// How the frame arrived, given by the gateway.
struct RxInfo {
    cycles_t time = 0;
    uint32_t freq_hz = 0;
    int dr = 0;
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
    std::optional<Uplink> uplink;      // Accepted and Retransmission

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
    Bytes fopts;
    std::optional<uint8_t> port;
    Bytes payload;                     // in clear; encrypted by the builder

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

    UplinkResult handle_uplink(const Bytes& frame, const RxInfo& rx);

    // Uses the next downlink counter (after the request's fcnt_skip). An
    // RXParamSetupReq in its FOpts waits for the device's answer.
    Bytes build_downlink(const DownlinkRequest& d);

    const std::vector<Uplink>& uplinks() const { return uplinks_; }
    uint32_t next_fcnt_up() const { return next_fcnt_up_; }
    uint32_t next_fcnt_down() const { return next_fcnt_down_; }

    // The device's RX2 as the network knows it: the accept's, then each
    // RXParamSetupReq the device answered with both bits set.
    Rx2Settings rx2() const { return rx2_; }
    std::optional<Rx2Settings> rx2_requested() const { return rx2_requested_; }

private:
    void take_answers(const Uplink& u);
    UplinkResult check_retransmission(const DataFrame& f, const Bytes& frame, const RxInfo& rx) const;
    Uplink decode(const DataFrame& f, uint32_t fcnt, const RxInfo& rx) const;
    bool mic_ok(const DataFrame& f, const Bytes& frame, uint32_t fcnt) const;

    std::optional<Session> session_;
    uint32_t next_fcnt_up_ = 0;
    bool any_uplink_ = false;
    uint32_t next_fcnt_down_ = 0;
    Rx2Settings rx2_;
    std::optional<Rx2Settings> rx2_requested_;
    std::vector<Uplink> uplinks_;
};

}  // namespace sim
