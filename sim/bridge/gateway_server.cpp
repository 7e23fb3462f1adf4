/*
 * Turns each datagram from a gateway into the replies a server sends. receive() decodes it and
 * drops anything unreadable, anything of a server's kind, and anything from a gateway not in
 * served_. It answers PULL_DATA with PULL_ACK and PUSH_DATA with PUSH_ACK plus any downlinks, and
 * it matches TX_ACK to an earlier PULL_RESP. way_down_, set by PULL_DATA, is where PULL_RESP goes,
 * and awaiting_ack_ ties each PULL_RESP token to its gateway until the TX_ACK comes.
 */
#include "gateway_server.h"

#include <algorithm>
#include <utility>

namespace bridge {

namespace {

// PULL_RESP tokens remembered for their TX_ACK; older ones are forgotten
// (a gateway of protocol version 1 sends none).
constexpr std::size_t MAX_AWAITING = 256;

}  // namespace

GatewayServer::GatewayServer(std::vector<Eui> served, DeviceService& service, uint64_t token_seed)
    : served_(std::move(served)), service_(service), tokens_(static_cast<uint32_t>(token_seed))
{
}

bool GatewayServer::served(const Eui& gateway)
{
    if (std::find(served_.begin(), served_.end(), gateway) != served_.end()) {
        return true;
    }
    counts_.unknown_gateway++;
    // insert().second is true only the first time a gateway shows up, so each unknown gateway gets
    // one note, though every datagram from it is counted.
    if (told_unknown_.insert(gateway).second) {
        note("gateway " + eui_text(gateway) + " is not served (not given with --gateway-eui): its datagrams are dropped");
    }
    return false;
}

std::vector<Reply> GatewayServer::receive(const Received& r, sim::cycles_t now)
{
    counts_.datagrams_received++;
    const DatagramParse p = decode(r.bytes);
    if (!p.datagram) {
        counts_.unreadable++;
        note("a datagram from " + r.from.text() + " that cannot be read, dropped: " + p.error);
        return {};
    }
    const Datagram& d = *p.datagram;
    const bool from_gateway = d.id == PacketId::PushData || d.id == PacketId::PullData || d.id == PacketId::TxAck;
    if (!from_gateway) {
        counts_.unreadable++;
        note("a " + packet_name(static_cast<uint8_t>(d.id)) + " from " + r.from.text() +
             ", which only a server sends: dropped");
        return {};
    }
    if (!served(d.gateway)) {
        return {};
    }
    std::vector<Reply> out;
    if (d.id == PacketId::PullData) {
        counts_.pull_data++;
        // first is true only for a gateway not seen before; each later PULL_DATA moves the way
        // down to its own source address without a note.
        const auto [it, first] = way_down_.insert_or_assign(d.gateway, r.from);
        if (first) {
            note("gateway " + eui_text(d.gateway) + " keeps the way down open from " + r.from.text());
        }
        // The acknowledgement repeats the request's version and token and carries no body.
        out.push_back({encode({d.version, d.token, PacketId::PullAck, {}, ""}), r.from});
    } else if (d.id == PacketId::PushData) {
        out = push_data(d, r.from, now);
    } else {
        tx_ack(d);
    }
    counts_.datagrams_sent += out.size();
    return out;
}

std::vector<Reply> GatewayServer::push_data(const Datagram& d, const Endpoint& from, sim::cycles_t now)
{
    counts_.push_data++;
    // PUSH_ACK is queued before the JSON is read, so it goes out even when the body has errors.
    std::vector<Reply> out{{encode({d.version, d.token, PacketId::PushAck, {}, ""}), from}};
    const PushParse p = parse_push(d.json);
    for (const std::string& e : p.errors) {
        counts_.json_errors++;
        note("PUSH_DATA from gateway " + eui_text(d.gateway) + ": " + e);
    }
    counts_.stats += p.stat.has_value();
    for (const RxPacket& rx : p.rxpk) {
        const std::optional<TxPacket> t = service_.heard(rx, now);
        // The service's notes are taken after each frame, so they keep their order among this
        // server's own notes.
        for (std::string& line : service_.take_notes()) {
            note(std::move(line));
        }
        if (t) {
            if (std::optional<Reply> reply = pull_resp(d.gateway, *t)) {
                out.push_back(std::move(*reply));
            }
        }
    }
    return out;
}

std::optional<Reply> GatewayServer::pull_resp(const Eui& gateway, const TxPacket& t)
{
    const auto way = way_down_.find(gateway);
    if (way == way_down_.end()) {
        counts_.no_way_down++;
        note("a downlink for gateway " + eui_text(gateway) + " is dropped: it sent no PULL_DATA yet");
        return std::nullopt;
    }
    const auto token = static_cast<uint16_t>(tokens_());
    // When the map is full, the entry with the lowest token goes, since std::map is ordered by
    // key.
    if (awaiting_ack_.size() >= MAX_AWAITING) {
        awaiting_ack_.erase(awaiting_ack_.begin());
    }
    awaiting_ack_[token] = gateway;
    counts_.pull_resp++;
    return Reply{encode({PROTOCOL_VERSION, token, PacketId::PullResp, {}, txpk_json(t)}), way->second};
}

void GatewayServer::tx_ack(const Datagram& d)
{
    const auto it = awaiting_ack_.find(d.token);
    // Both the token and the gateway must match, so one gateway's TX_ACK cannot close another
    // gateway's PULL_RESP.
    if (it == awaiting_ack_.end() || it->second != d.gateway) {
        counts_.tx_acks_unmatched++;
        note("TX_ACK from gateway " + eui_text(d.gateway) + " for no PULL_RESP of ours, dropped");
        return;
    }
    // The entry is erased before parsing, so even an unreadable TX_ACK ends the wait for its
    // token.
    awaiting_ack_.erase(it);
    const TxAckParse p = parse_tx_ack(d.json);
    // An empty p.error means the body could not be read; a present error, None included, is the
    // gateway's verdict.
    if (!p.error) {
        counts_.tx_acks_unreadable++;
        note("TX_ACK from gateway " + eui_text(d.gateway) + " cannot be read: " + p.problem);
        return;
    }
    counts_.tx_acks[static_cast<int>(*p.error)]++;
    note("TX_ACK " + std::string(tx_error_name(*p.error)) +
         (*p.error == TxError::None ? ": the gateway sends the downlink" : ": the gateway did not send the downlink"));
}

std::vector<std::string> GatewayServer::take_notes()
{
    return std::exchange(notes_, {});
}

}  // namespace bridge
