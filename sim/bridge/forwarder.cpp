/*
 * Keeps the gateway's half of the forwarder protocol as bytes in and bytes out. due() sends
 * keep-alives and stat reports on their periods, push() wraps frames heard, receive() sorts the
 * server's datagrams into acknowledgements and PULL_RESP requests, and tx_ack() answers those
 * requests. Each PUSH_DATA and PULL_DATA passes through sent(), which records its token in
 * pending_. expire(), which runs before each datagram is taken or made, moves overdue tokens to
 * expired_, so a later acknowledgement counts as late instead of unmatched. period_ collects
 * counts for the stat report, and take_stat() resets it.
 */
#include "forwarder.h"

#include <cstdio>
#include <ctime>
#include <utility>

namespace bridge {

namespace {

// A run of lost acknowledgements is told once, when it starts, and again
// when the server answers.
const char* const PULL_LOST =
    "no PULL_ACK from the server: it does not answer the keep-alives (wrong host or port, a firewall, "
    "the server down?); nothing can come down to the device until it does";
const char* const PUSH_LOST = "no PUSH_ACK from the server: frames forwarded may be lost";

std::string hex_token(uint16_t token)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", token);
    return text;
}

// The divisor is itself an integer division, so the result is exact only when CPU_HZ is a whole
// number of megahertz; any part of a microsecond is dropped.
sim::cycles_t cycles_to_us(sim::cycles_t c)
{
    return c / (sim::CPU_HZ / 1'000'000);
}

}  // namespace

std::string stat_time(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &utc);
    return text;
}

// Splits the time into whole seconds and a six-digit microsecond fraction; 1.5 s after the epoch
// gives "1970-01-01T00:00:01.500000Z".
std::string rx_time(std::chrono::system_clock::time_point t)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(us % 1'000'000));
    return std::string(text) + fraction;
}

// Only the low 32 bits of token_seed seed the generator, so seeds that differ only above bit 31
// give the same tokens.
Forwarder::Forwarder(const Eui& gateway, const ForwarderTiming& timing, uint64_t token_seed,
                     std::chrono::system_clock::time_point utc_at_start)
    : gateway_(gateway), utc_at_start_(utc_at_start), timing_(timing), tokens_(static_cast<uint32_t>(token_seed))
{
}

uint16_t Forwarder::fresh_token()
{
    // Random, as the protocol asks, and never one still waiting for its
    // acknowledgement, so every acknowledgement matches one datagram.
    uint16_t token = 0;
    // Each generator output is cut to its low 16 bits; the loop ends as long as fewer than 65536
    // tokens are pending.
    do {
        token = static_cast<uint16_t>(tokens_());
    } while (pending_.contains(token));
    return token;
}

Bytes Forwarder::sent(Datagram d, sim::cycles_t now)
{
    d.gateway = gateway_;
    counts_.datagrams_sent++;
    if (d.id == PacketId::PushData || d.id == PacketId::PullData) {
        // Drops the record of an earlier datagram that expired with this token, so an
        // acknowledgement carrying it is matched only against the new datagram.
        expired_.erase(d.token);
        pending_[d.token] = {d.id, now};
    }
    return encode(d);
}

std::vector<Bytes> Forwarder::due(sim::cycles_t now)
{
    expire(now);
    std::vector<Bytes> out;
    // The first call sends PULL_DATA at once, which opens the way down, and sets the first stat
    // report one full stat period later.
    if (!started_) {
        started_ = true;
        next_keepalive_ = now;
        next_stat_ = now + timing_.stat;
    }
    if (now >= next_keepalive_) {
        // Each next time counts from the call that sent, not from the previous due time, so a late
        // call moves the whole schedule later.
        next_keepalive_ = now + timing_.keepalive;
        counts_.pull_data++;
        out.push_back(sent({PROTOCOL_VERSION, fresh_token(), PacketId::PullData, {}, ""}, now));
    }
    if (now >= next_stat_) {
        next_stat_ = now + timing_.stat;
        counts_.push_data++;
        counts_.stats++;
        period_.push++;
        out.push_back(sent({PROTOCOL_VERSION, fresh_token(), PacketId::PushData, {}, push_json({}, take_stat(now))},
                           now));
    }
    return out;
}

Bytes Forwarder::push(const std::vector<RxPacket>& rxpk, sim::cycles_t now)
{
    expire(now);
    counts_.push_data++;
    counts_.frames_forwarded += rxpk.size();
    period_.push++;
    return sent({PROTOCOL_VERSION, fresh_token(), PacketId::PushData, {}, push_json(rxpk, std::nullopt)}, now);
}

// The counts since the last report. Frames are forwarded as they are heard
// (the gateway takes only frames with a good CRC), so the three receive
// counts agree.
Stat Forwarder::take_stat(sim::cycles_t now)
{
    Stat s;
    s.time = stat_time(utc_at_start_ + std::chrono::microseconds(cycles_to_us(now)));
    s.rxnb = s.rxok = s.rxfw = period_.rxnb;
    // The report counts itself neither way: its own acknowledgement is
    // still to come.
    const uint32_t pushed = period_.push - 1;
    s.ackr = pushed == 0 ? 100.0 : 100.0 * period_.push_acked / pushed;
    s.dwnb = period_.dwnb;
    s.txnb = period_.txnb;
    // The report just sent opens the next period at push 1, because its acknowledgement will be
    // counted in that period's push_acked.
    period_ = Period{};
    period_.push = 1;
    return s;
}

void Forwarder::expire(sim::cycles_t now)
{
    for (auto it = pending_.begin(); it != pending_.end();) {
        // An acknowledgement counts as lost once ack_timeout cycles have passed, the bound itself
        // included.
        if (now - it->second.sent < timing_.ack_timeout) {
            ++it;
            continue;
        }
        if (it->second.id == PacketId::PullData) {
            counts_.pull_acks_lost++;
            // A note comes only on the change from answering to silent, so a run of lost
            // keep-alives gives one line.
            if (server_answers_) {
                note(PULL_LOST);
            }
            server_answers_ = false;
        } else {
            counts_.push_acks_lost++;
            if (!push_lost_noted_) {
                note(PUSH_LOST);
            }
            push_lost_noted_ = true;
        }
        expired_[it->first] = it->second.id;
        it = pending_.erase(it);
    }
}

void Forwarder::acknowledged(const Datagram& d, sim::cycles_t now)
{
    expire(now);
    const PacketId acked = d.id == PacketId::PushAck ? PacketId::PushData : PacketId::PullData;
    const auto it = pending_.find(d.token);
    // A token pending for the other kind of datagram is no match. It counts as late only if an
    // expired datagram of the right kind carried it; otherwise it counts as unmatched.
    if (it == pending_.end() || it->second.id != acked) {
        const auto late = expired_.find(d.token);
        if (late != expired_.end() && late->second == acked) {
            counts_.acks_late++;
            expired_.erase(late);
        } else {
            counts_.acks_unmatched++;
        }
        return;
    }
    pending_.erase(it);
    if (acked == PacketId::PushData) {
        counts_.push_acks++;
        period_.push_acked++;
        if (push_lost_noted_) {
            note("the server acknowledges PUSH_DATA again");
        }
        push_lost_noted_ = false;
        return;
    }
    counts_.pull_acks++;
    // server_answers_ starts true, so the first PULL_ACK gives no note; only an answer after a
    // loss does.
    if (!server_answers_) {
        note("the server answers the keep-alives again (PULL_ACK)");
    }
    server_answers_ = true;
}

std::optional<TxRequest> Forwarder::pull_resp(const Datagram& d)
{
    counts_.pull_resp++;
    period_.dwnb++;
    TxParse p = parse_txpk(d.json);
    if (!p.txpk) {
        counts_.txpk_unreadable++;
        note("PULL_RESP " + hex_token(d.token) + " refused, nothing sent: " + p.error);
        return std::nullopt;
    }
    return TxRequest{d.token, std::move(*p.txpk)};
}

std::optional<TxRequest> Forwarder::receive(const Bytes& datagram, sim::cycles_t now)
{
    counts_.datagrams_received++;
    const DatagramParse p = decode(datagram);
    if (!p.datagram) {
        counts_.unreadable++;
        note("a datagram from the server that cannot be read, dropped: " + p.error);
        return std::nullopt;
    }
    const Datagram& d = *p.datagram;
    switch (d.id) {
    case PacketId::PushAck:
    case PacketId::PullAck:
        acknowledged(d, now);
        return std::nullopt;
    case PacketId::PullResp:
        return pull_resp(d);
    default:
        counts_.not_for_gateway++;
        note("a " + packet_name(static_cast<uint8_t>(d.id)) + " from the server, which only a gateway sends: dropped");
        return std::nullopt;
    }
}

Bytes Forwarder::tx_ack(uint16_t token, TxError error)
{
    // The error's enum value indexes tx_acks. TX_ACK is not added to pending_, because the server
    // sends no acknowledgement for it.
    counts_.tx_acks[static_cast<int>(error)]++;
    counts_.datagrams_sent++;
    Datagram d{PROTOCOL_VERSION, token, PacketId::TxAck, gateway_, tx_ack_json(error)};
    return encode(d);
}

std::vector<std::string> Forwarder::take_notes()
{
    return std::exchange(notes_, {});
}

}  // namespace bridge
