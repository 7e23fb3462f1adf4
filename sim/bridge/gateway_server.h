// The server's side of the packet-forwarder protocol: it answers each
// PUSH_DATA and PULL_DATA of a served gateway with its acknowledgement (same
// token), hands the frames heard to the device service, and sends what that
// returns as PULL_RESP to the address the gateway's latest PULL_DATA came
// from, as the protocol routes downlinks through the way the keep-alives
// keep open. Only gateways it was told to serve are answered: anyone else's
// datagrams are dropped, as a network server drops an unregistered gateway's.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "datagram.h"
#include "device_service.h"
#include "udp_socket.h"

namespace bridge {

struct ServerCounts {
    uint64_t datagrams_received = 0;
    uint64_t datagrams_sent = 0;
    uint64_t unreadable = 0;             // not datagrams of the protocol, or of a server's kind
    uint64_t unknown_gateway = 0;        // from a gateway not served
    uint64_t push_data = 0;
    uint64_t pull_data = 0;
    uint64_t json_errors = 0;            // parts of a PUSH_DATA that could not be read
    uint64_t stats = 0;
    uint64_t pull_resp = 0;
    uint64_t no_way_down = 0;            // a downlink for a gateway that sent no PULL_DATA yet
    std::array<uint64_t, TX_ERRORS> tx_acks{};   // by error
    uint64_t tx_acks_unmatched = 0;      // a token no PULL_RESP carried
    uint64_t tx_acks_unreadable = 0;
};

struct Reply {
    Bytes bytes;
    Endpoint to;
};

class GatewayServer {
public:
    GatewayServer(std::vector<Eui> served, DeviceService& service, uint64_t token_seed);

    // One datagram from `r.from`; the datagrams to send in answer.
    std::vector<Reply> receive(const Received& r, sim::cycles_t now);

    const ServerCounts& counts() const { return counts_; }
    std::vector<std::string> take_notes();

private:
    std::vector<Reply> push_data(const Datagram& d, const Endpoint& from, sim::cycles_t now);
    std::optional<Reply> pull_resp(const Eui& gateway, const TxPacket& t);
    void tx_ack(const Datagram& d);
    bool served(const Eui& gateway);
    void note(std::string line) { notes_.push_back(std::move(line)); }

    std::vector<Eui> served_;
    DeviceService& service_;
    std::mt19937 tokens_;
    std::map<Eui, Endpoint> way_down_;           // where each gateway's PULL_DATA came from
    std::map<uint16_t, Eui> awaiting_ack_;       // PULL_RESP tokens without their TX_ACK yet
    std::set<Eui> told_unknown_;
    ServerCounts counts_;
    std::vector<std::string> notes_;
};

}  // namespace bridge
