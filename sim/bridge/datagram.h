// The datagrams of the packet-forwarder protocol (version 2) between a
// gateway and a network server, over UDP: a version byte, a 16-bit token
// chosen by the side that starts an exchange, an identifier, then, for the
// identifiers that come from the gateway, its 8-byte EUI, and, for those
// that carry one, a JSON object.
//
//   PUSH_DATA  gateway -> server  token, EUI, JSON (rxpk, stat)
//   PUSH_ACK   server -> gateway  the token of the PUSH_DATA
//   PULL_DATA  gateway -> server  token, EUI: keep-alive, opens the way down
//   PULL_RESP  server -> gateway  token, JSON (txpk)
//   PULL_ACK   server -> gateway  the token of the PULL_DATA
//   TX_ACK     gateway -> server  the token of the PULL_RESP, EUI, JSON
//
// The token is sent as it is held, two bytes, first byte first; only its
// equality matters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

using Bytes = std::vector<uint8_t>;
using Eui = std::array<uint8_t, 8>;   // as it travels: most significant byte first

inline constexpr uint8_t PROTOCOL_VERSION = 2;

// The EUI pelago-sim's gateway has on a bridge unless told otherwise, and so
// the one pelago-ns serves unless told otherwise: locally administered
// (first byte 02), the rest "PELAGO" and 01.
inline constexpr const char* DEFAULT_GATEWAY_EUI = "0250454C41474F01";

enum class PacketId : uint8_t {
    PushData = 0x00,
    PushAck = 0x01,
    PullData = 0x02,
    PullResp = 0x03,
    PullAck = 0x04,
    TxAck = 0x05,
};

// "PUSH_DATA", ...; "identifier 0xNN" for any other byte.
std::string packet_name(uint8_t id);

struct Datagram {
    uint8_t version = PROTOCOL_VERSION;
    uint16_t token = 0;
    PacketId id = PacketId::PushData;
    Eui gateway{};        // PUSH_DATA, PULL_DATA and TX_ACK only
    std::string json;     // PUSH_DATA, PULL_RESP, TX_ACK; may be empty for TX_ACK
};

Bytes encode(const Datagram& d);

struct DatagramParse {
    std::optional<Datagram> datagram;
    std::string error;    // why the bytes are no datagram of this protocol
};

// Checks the version (1 and 2 share every layout but TX_ACK, which only 2
// has), the identifier and the length each identifier needs. The JSON is
// only taken as text here.
DatagramParse decode(const Bytes& bytes);

// "AA555A0000000101" and back; the text form takes either case.
std::string eui_text(const Eui& eui);
std::optional<Eui> parse_eui(const std::string& text);

}  // namespace bridge
