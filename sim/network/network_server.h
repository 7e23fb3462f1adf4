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

// What the network wants to send; the builder fills in address and counter.
struct DownlinkRequest {
    bool confirmed = false;
    bool ack = false;
    bool fpending = false;
    bool adr = false;
    Bytes fopts;
    std::optional<uint8_t> port;
    Bytes payload;                     // in clear; encrypted by the builder
};

// Rebuilds the 32-bit counter from its 16 bits on the air: the smallest
// value from next on whose low half matches; nullopt when that needs more
// than MAX_FCNT_GAP skipped frames.
std::optional<uint32_t> rebuild_fcnt(uint32_t next, uint16_t fcnt16);

// A whole downlink frame: FRMPayload encrypted and MIC computed, dir = down.
Bytes build_data_frame_down(const Session& s, uint32_t fcnt_down, const DownlinkRequest& d);

class NetworkServer {
public:
    // A join opens a new session: counters restart, the log stays.
    void start_session(const Session& s);
    bool has_session() const { return session_.has_value(); }
    const Session& session() const { return *session_; }

    UplinkResult handle_uplink(const Bytes& frame, const RxInfo& rx);

    // Uses the next downlink counter.
    Bytes build_downlink(const DownlinkRequest& d);

    const std::vector<Uplink>& uplinks() const { return uplinks_; }
    uint32_t next_fcnt_up() const { return next_fcnt_up_; }
    uint32_t next_fcnt_down() const { return next_fcnt_down_; }

private:
    UplinkResult check_retransmission(const DataFrame& f, const Bytes& frame, const RxInfo& rx) const;
    Uplink decode(const DataFrame& f, uint32_t fcnt, const RxInfo& rx) const;
    bool mic_ok(const DataFrame& f, const Bytes& frame, uint32_t fcnt) const;

    std::optional<Session> session_;
    uint32_t next_fcnt_up_ = 0;
    bool any_uplink_ = false;
    uint32_t next_fcnt_down_ = 0;
    std::vector<Uplink> uplinks_;
};

}  // namespace sim
