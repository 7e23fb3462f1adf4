// The gateway's side of the packet-forwarder protocol, without the socket
// and without the air: it makes the datagrams the gateway sends (PUSH_DATA
// for frames heard and for its counts, PULL_DATA keep-alives, TX_ACK),
// reads those the server sends (PUSH_ACK, PULL_ACK by token, PULL_RESP with
// its txpk), keeps the counts, and notices when the server stops answering.
// Times are the simulation's; in a bridged run they follow the wall clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clock.h"
#include "datagram.h"
#include "packets.h"

namespace bridge {

struct ForwarderTiming {
    sim::cycles_t keepalive = sim::sec_to_cycles(10);   // PULL_DATA
    sim::cycles_t stat = sim::sec_to_cycles(30);        // PUSH_DATA with stat
    // An acknowledgement later than this counts as lost (and is counted
    // as late if it comes after all).
    sim::cycles_t ack_timeout = sim::sec_to_cycles(1);
};

struct ForwarderCounts {
    uint64_t datagrams_sent = 0;
    uint64_t datagrams_received = 0;
    uint64_t push_data = 0;          // with frames or counts
    uint64_t frames_forwarded = 0;   // rxpk entries
    uint64_t stats = 0;
    uint64_t pull_data = 0;
    uint64_t push_acks = 0;          // matched by token, in time
    uint64_t pull_acks = 0;
    uint64_t push_acks_lost = 0;
    uint64_t pull_acks_lost = 0;
    uint64_t acks_late = 0;          // came after being counted lost
    uint64_t acks_unmatched = 0;     // a token the gateway never sent
    uint64_t pull_resp = 0;
    uint64_t txpk_unreadable = 0;    // PULL_RESP whose txpk could not be read
    uint64_t unreadable = 0;         // datagrams that are not of the protocol
    uint64_t not_for_gateway = 0;    // of the protocol, but an identifier only a gateway sends
    std::array<uint64_t, TX_ERRORS> tx_acks{};   // TX_ACK sent, by error
};

// A txpk the server asked for, with the token its TX_ACK must carry.
struct TxRequest {
    uint16_t token = 0;
    TxPacket txpk;
};

class Forwarder {
public:
    // `utc_at_start`: the wall clock's time at simulated time 0, for the
    // stat report's time.
    Forwarder(const Eui& gateway, const ForwarderTiming& timing, uint64_t token_seed,
              std::chrono::system_clock::time_point utc_at_start);

    // Datagrams due at `now`: the first PULL_DATA at once, then each
    // keep-alive and each stat report on its period. Acknowledgements
    // overdue at `now` are counted lost first.
    std::vector<Bytes> due(sim::cycles_t now);
    // PUSH_DATA with these frames heard.
    Bytes push(const std::vector<RxPacket>& rxpk, sim::cycles_t now);
    // One datagram from the server; a txpk to send when it was a readable
    // PULL_RESP (its TX_ACK is then the caller's to send, once it knows the
    // outcome). Anything else that could not be taken becomes a note.
    std::optional<TxRequest> receive(const Bytes& datagram, sim::cycles_t now);
    Bytes tx_ack(uint16_t token, TxError error);

    // For the gateway's stat report.
    void frame_received() { period_.rxnb++; }
    void frame_sent() { period_.txnb++; }

    const ForwarderCounts& counts() const { return counts_; }
    // Lines for the user since the last call: a server that stopped or
    // started answering, a datagram that could not be read.
    std::vector<std::string> take_notes();

private:
    struct Pending {
        PacketId id = PacketId::PushData;
        sim::cycles_t sent = 0;
    };

    Bytes sent(Datagram d, sim::cycles_t now);
    uint16_t fresh_token();
    void expire(sim::cycles_t now);
    void acknowledged(const Datagram& d, sim::cycles_t now);
    std::optional<TxRequest> pull_resp(const Datagram& d);
    Stat take_stat(sim::cycles_t now);
    void note(std::string line) { notes_.push_back(std::move(line)); }

    Eui gateway_;
    std::chrono::system_clock::time_point utc_at_start_;
    ForwarderTiming timing_;
    std::mt19937 tokens_;
    std::map<uint16_t, Pending> pending_;
    std::map<uint16_t, PacketId> expired_;     // lost, in case they come late
    sim::cycles_t next_keepalive_ = 0;
    sim::cycles_t next_stat_ = 0;
    bool started_ = false;
    // Whether the server answered the last keep-alive: a change is a note.
    bool server_answers_ = true;
    uint64_t pull_lost_in_row_ = 0;
    bool push_lost_noted_ = false;
    // Counts for the next stat report.
    struct Period {
        uint32_t rxnb = 0;
        uint32_t push = 0;
        uint32_t push_acked = 0;
        uint32_t dwnb = 0;
        uint32_t txnb = 0;
    } period_;
    ForwarderCounts counts_;
    std::vector<std::string> notes_;
};

// The stat report's time: "2026-12-17 15:50:00 GMT"; and an rxpk's:
// "2026-12-17T15:50:00.123456Z".
std::string stat_time(std::chrono::system_clock::time_point t);
std::string rx_time(std::chrono::system_clock::time_point t);

}  // namespace bridge
