// A request is known by its kind (and a NewChannelReq by its channel), so
// that a new request of the kind replaces the old one: the device keeps
// only the last setting it was told.
#include "request_book.h"

#include <algorithm>

namespace sim {

namespace {

// Maps a command identifier to the request it opens. Any other identifier returns false, and
// sent() skips it.
bool kind_of(uint8_t cid, RequestKind& kind)
{
    switch (cid) {
    case CID_LINK_ADR: kind = RequestKind::LinkAdr; return true;
    case CID_DUTY_CYCLE: kind = RequestKind::DutyCycle; return true;
    case CID_RX_PARAM_SETUP: kind = RequestKind::RxParam; return true;
    case CID_DEV_STATUS: kind = RequestKind::DevStatus; return true;
    case CID_NEW_CHANNEL: kind = RequestKind::NewChannel; return true;
    case CID_RX_TIMING_SETUP: kind = RequestKind::RxTiming; return true;
    default: return false;
    }
}

// Rebuilds a command's bytes as they go on the wire, its identifier followed by its arguments, so
// a request keeps exactly what would be sent again.
Bytes command_bytes(const MacCommand& c)
{
    Bytes b{c.cid};
    b.insert(b.end(), c.args.begin(), c.args.end());
    return b;
}

// A NewChannel request counts as answered only when the tally lists its own channel. Every other
// kind needs only its kind's flag.
bool answered(const OpenRequest& r, const AnswerTally& t)
{
    switch (r.kind) {
    case RequestKind::LinkAdr: return t.link_adr;
    case RequestKind::DutyCycle: return t.duty_cycle;
    case RequestKind::RxParam: return t.rx_param;
    case RequestKind::DevStatus: return t.dev_status;
    case RequestKind::RxTiming: return t.rx_timing;
    case RequestKind::NewChannel:
        return std::find(t.new_channels.begin(), t.new_channels.end(), r.channel) != t.new_channels.end();
    }
    return false;
}

}  // namespace

void RequestBook::add(OpenRequest r)
{
    for (OpenRequest& o : open_) {
        // Requests match on kind, and NewChannel requests also on channel: a request for channel 3
        // leaves one open for channel 4 alone.
        if (o.kind != r.kind || (r.kind == RequestKind::NewChannel && o.channel != r.channel)) {
            continue;
        }
        // The same bytes again count as a resend, added to resent_ only when more than one send is
        // allowed. Different bytes replace the old setting, and its send count starts over at 1.
        if (o.commands == r.commands) {
            o.sends++;
            resent_ += o.max_sends > 1 ? 1 : 0;
        } else {
            o.commands = r.commands;
            o.sends = 1;
        }
        // The newest max_sends wins in both cases.
        o.max_sends = r.max_sends;
        o.in_last = true;
        return;
    }
    r.sends = 1;
    r.in_last = true;
    open_.push_back(std::move(r));
}

void RequestBook::sent(const Bytes& commands, int max_sends)
{
    for (OpenRequest& o : open_) {
        // Every open request is cleared first, so only the requests in this downlink are settled
        // by the next uplink.
        o.in_last = false;
    }
    last_ = commands;
    // The downlink's LinkADRReq commands are gathered into one block that is added once after the
    // loop, so the whole run is compared and resent as one request.
    std::optional<OpenRequest> block;   // a run of LinkADRReq
    for (const MacCommand& c : parse_downlink_mac(commands).commands) {
        RequestKind kind{};
        if (!kind_of(c.cid, kind)) {
            continue;
        }
        if (kind == RequestKind::LinkAdr) {
            if (!block) {
                block = OpenRequest{kind, 0, {}, 0, max_sends, false};
            }
            const Bytes b = command_bytes(c);
            block->commands.insert(block->commands.end(), b.begin(), b.end());
            continue;
        }
        // A NewChannelReq's first argument is its channel index; requests of every other kind use
        // channel 0.
        add(OpenRequest{kind, kind == RequestKind::NewChannel ? c.args[0] : uint8_t{0}, command_bytes(c), 0,
                        max_sends, false});
    }
    if (block) {
        add(*block);
    }
}

MacRequests RequestBook::asked() const
{
    // This is parsed from the last downlink's bytes, not from open_, so requests that were held
    // over but not sent now are left out.
    return requests_in(parse_downlink_mac(last_));
}

std::vector<OpenRequest> RequestBook::settle(const AnswerTally& t)
{
    std::vector<OpenRequest> gone;
    std::vector<OpenRequest> still;
    // A request absent from the last downlink is kept as it is. One that was answered is dropped.
    // One left unanswered after its last send is given up and returned, and any other stays open.
    // With max_sends 3, an unanswered request with sends 3 is given up, and one with sends 2 stays
    // open.
    for (OpenRequest& o : open_) {
        if (!o.in_last) {
            still.push_back(std::move(o));
        } else if (answered(o, t)) {
            continue;
        } else if (o.sends >= o.max_sends) {
            given_up_ += o.max_sends > 1 ? 1 : 0;
            gone.push_back(std::move(o));
        } else {
            o.in_last = false;
            still.push_back(std::move(o));
        }
    }
    open_ = std::move(still);
    // asked() returns nothing until the next call to sent().
    last_.clear();
    return gone;
}

Bytes RequestBook::resend(const Bytes& replacing) const
{
    // A scratch book built from `replacing` shows which kinds and channels the new downlink asks
    // for anew. Open requests of those kinds are left out.
    RequestBook anew;
    anew.sent(replacing, 1);
    Bytes out;
    for (const OpenRequest& o : open_) {
        const bool replaced = o.kind == RequestKind::NewChannel ? anew.is_open(o.kind, o.channel) : anew.is_open(o.kind);
        // Requests that have reached their send limit are not offered, and the rest keep open_'s
        // order.
        if (o.sends < o.max_sends && !replaced) {
            out.insert(out.end(), o.commands.begin(), o.commands.end());
        }
    }
    return out;
}

bool RequestBook::is_open(RequestKind k) const
{
    return std::any_of(open_.begin(), open_.end(), [k](const OpenRequest& o) { return o.kind == k; });
}

bool RequestBook::is_open(RequestKind k, uint8_t channel) const
{
    return std::any_of(open_.begin(), open_.end(),
                       [k, channel](const OpenRequest& o) { return o.kind == k && o.channel == channel; });
}

void RequestBook::clear()
{
    // The resent_ and given_up_ totals are kept.
    open_.clear();
    last_.clear();
}

}  // namespace sim
