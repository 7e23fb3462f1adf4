/*
 * Encodes and decodes packet-forwarder datagrams byte by byte: a 4-byte header, then an EUI and a
 * JSON text only for the identifiers that carry them. carries_eui and carries_json decide the
 * layout for both directions, so encode and decode agree on it. decode reports each refusal as a
 * text in DatagramParse rather than a null result alone. The EUI helpers convert between the 8
 * bytes and 16 hex digits.
 */
#include "datagram.h"

#include <cstdio>

namespace bridge {

namespace {

constexpr std::size_t HEADER_LEN = 4;          // version, token, identifier
constexpr std::size_t EUI_LEN = 8;

bool carries_eui(PacketId id)
{
    // The three identifiers the gateway sends.
    return id == PacketId::PushData || id == PacketId::PullData || id == PacketId::TxAck;
}

bool carries_json(PacketId id)
{
    return id == PacketId::PushData || id == PacketId::PullResp || id == PacketId::TxAck;
}

bool known(uint8_t id)
{
    // The identifiers run from 0 to 5 without gaps, so this both checks the byte and guards the
    // NAMES index.
    return id <= static_cast<uint8_t>(PacketId::TxAck);
}

}  // namespace

std::string packet_name(uint8_t id)
{
    // In the order of the PacketId values, indexed by the byte.
    static const char* const NAMES[] = {"PUSH_DATA", "PUSH_ACK", "PULL_DATA", "PULL_RESP", "PULL_ACK", "TX_ACK"};
    if (known(id)) {
        return NAMES[id];
    }
    char text[32];
    // For example, 0x07 gives "identifier 0x07".
    std::snprintf(text, sizeof text, "identifier 0x%02X", id);
    return text;
}

Bytes encode(const Datagram& d)
{
    Bytes out;
    out.reserve(HEADER_LEN + EUI_LEN + d.json.size());
    out.push_back(d.version);
    // Token high byte first.
    out.push_back(static_cast<uint8_t>(d.token >> 8));
    out.push_back(static_cast<uint8_t>(d.token));
    out.push_back(static_cast<uint8_t>(d.id));
    // Only these identifiers write an EUI or JSON, so such fields set on a PUSH_ACK or PULL_ACK
    // are dropped and the datagram is 4 bytes.
    if (carries_eui(d.id)) {
        for (uint8_t b : d.gateway) {
            out.push_back(b);
        }
    }
    if (carries_json(d.id)) {
        for (char c : d.json) {
            out.push_back(static_cast<uint8_t>(c));
        }
    }
    return out;
}

DatagramParse decode(const Bytes& bytes)
{
    if (bytes.size() < HEADER_LEN) {
        return {std::nullopt, std::to_string(bytes.size()) + " bytes, shorter than any datagram's header"};
    }
    const uint8_t version = bytes[0];
    const uint8_t id = bytes[3];
    if (version != 1 && version != PROTOCOL_VERSION) {
        return {std::nullopt, "protocol version " + std::to_string(version) + ", not 1 or 2"};
    }
    // TX_ACK is refused under version 1, which has no such identifier.
    if (!known(id) || (version == 1 && static_cast<PacketId>(id) == PacketId::TxAck)) {
        return {std::nullopt, "unknown " + packet_name(id) + " (version " + std::to_string(version) + ")"};
    }
    Datagram d;
    d.version = version;
    // High byte first, as encode writes it.
    d.token = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
    d.id = static_cast<PacketId>(id);
    std::size_t at = HEADER_LEN;
    if (carries_eui(d.id)) {
        // A datagram carrying an EUI needs at least 12 bytes.
        if (bytes.size() < HEADER_LEN + EUI_LEN) {
            return {std::nullopt, packet_name(id) + " of " + std::to_string(bytes.size()) +
                                      " bytes, too short for the gateway's EUI"};
        }
        std::copy(bytes.begin() + HEADER_LEN, bytes.begin() + HEADER_LEN + EUI_LEN, d.gateway.begin());
        at += EUI_LEN;
    }
    if (carries_json(d.id)) {
        // All bytes after the header and EUI, possibly none; not checked as JSON here.
        d.json.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    } else if (bytes.size() != at) {
        return {std::nullopt, packet_name(id) + " of " + std::to_string(bytes.size()) + " bytes, not " +
                                  std::to_string(at)};
    }
    return {d, ""};
}

std::string eui_text(const Eui& eui)
{
    std::string out;
    char byte[3];
    for (uint8_t b : eui) {
        // Two uppercase digits and the terminator fit the 3-character buffer.
        std::snprintf(byte, sizeof byte, "%02X", b);
        out += byte;
    }
    return out;
}

std::optional<Eui> parse_eui(const std::string& text)
{
    // Exactly 16 digits, no separators.
    if (text.size() != 2 * EUI_LEN) {
        return std::nullopt;
    }
    Eui eui{};
    for (std::size_t i = 0; i < EUI_LEN; ++i) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[2 * i + k];
            int digit = -1;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            }
            if (digit < 0) {
                return std::nullopt;
            }
            // High digit first: "A5" gives 10 * 16 + 5 = 165.
            v = v * 16 + static_cast<unsigned>(digit);
        }
        eui[i] = static_cast<uint8_t>(v);
    }
    return eui;
}

}  // namespace bridge
