// The requests the network server has sent and not yet seen answered. A
// deployed server does not know whether a downlink arrived: it learns it
// from the answer in the device's next uplink. A request whose answer does
// not come is sent again with the next downlink, until an answer comes
// (taken or refused: either way the device has it) or it has gone out a
// bounded number of times; then the server gives up on it.
#pragma once

#include <cstdint>
#include <vector>

#include "lorawan_crypto.h"
#include "mac_requests.h"

namespace sim {

enum class RequestKind { LinkAdr, DutyCycle, RxParam, DevStatus, NewChannel, RxTiming };

struct OpenRequest {
    RequestKind kind = RequestKind::LinkAdr;
    uint8_t channel = 0;      // NewChannelReq's index
    Bytes commands;           // as last sent: one command, or a LinkADRReq block
    int sends = 0;
    int max_sends = 1;
    bool in_last = false;     // in the last downlink, answered by the next uplink
};

class RequestBook {
public:
    // The MAC commands of a downlink just built. Each request among them
    // is open from now on, to go out at most `max_sends` times in all; the
    // same bytes again are a resend, other bytes of the same kind replace
    // the open request.
    void sent(const Bytes& commands, int max_sends);

    // What the last downlink asked: what the next uplink's answers settle.
    MacRequests asked() const;

    // After the next uplink: the answered requests are closed, those
    // unanswered that went out their last time are given up (returned).
    std::vector<OpenRequest> settle(const AnswerTally& t);

    // The commands of the open requests that may go out again, in order,
    // but those of a kind (a channel) the commands `replacing` ask anew.
    Bytes resend(const Bytes& replacing = {}) const;
    bool is_open(RequestKind k) const;
    bool is_open(RequestKind k, uint8_t channel) const;
    void clear();

    // Over the run: requests sent again, and given up without an answer.
    uint64_t resent() const { return resent_; }
    uint64_t given_up() const { return given_up_; }

private:
    void add(OpenRequest r);

    std::vector<OpenRequest> open_;
    Bytes last_;
    uint64_t resent_ = 0;
    uint64_t given_up_ = 0;
};

}  // namespace sim
