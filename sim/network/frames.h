// LoRaWAN 1.0 frame layouts as the network sees them: the data frame split
// into its fields (both directions), the join accept and the session keys
// derived from a join. Multi-byte fields travel least significant byte
// first; the MIC travels as the first four CMAC bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lorawan_crypto.h"

namespace sim {

// MHDR values (major version 0 in the low bits).
inline constexpr uint8_t MHDR_JOIN_REQUEST = 0x00;
inline constexpr uint8_t MHDR_JOIN_ACCEPT = 0x20;
inline constexpr uint8_t MHDR_UNCONFIRMED_UP = 0x40;
inline constexpr uint8_t MHDR_UNCONFIRMED_DOWN = 0x60;
inline constexpr uint8_t MHDR_CONFIRMED_UP = 0x80;
inline constexpr uint8_t MHDR_CONFIRMED_DOWN = 0xA0;
// Message type 110: reserved in LoRaWAN 1.0, the device's rejoin request.
inline constexpr uint8_t MHDR_REJOIN_REQUEST = 0xC0;

inline constexpr size_t JOIN_REQUEST_LEN = 23;
inline constexpr size_t JOIN_ACCEPT_LEN = 17;
inline constexpr size_t JOIN_ACCEPT_CFLIST_LEN = 33;
// MHDR, DevAddr, FCtrl, FCnt, MIC: the smallest data frame.
inline constexpr size_t DATA_FRAME_MIN_LEN = 12;
inline constexpr size_t FOPTS_MAX = 15;

// The fields of a data frame, FRMPayload as it travels (encrypted).
struct DataFrame {
    uint8_t mhdr = MHDR_UNCONFIRMED_UP;
    uint32_t dev_addr = 0;
    bool adr = false;
    bool adr_ack_req = false;   // uplink only; the same bit is RFU downlink
    bool ack = false;
    bool fpending = false;      // downlink only; the same bit is RFU uplink
    uint16_t fcnt16 = 0;
    Bytes fopts;
    std::optional<uint8_t> port;
    Bytes frm_payload;
    uint32_t mic = 0;
};

// Splits a data frame into its fields; nullopt when the bytes cannot be one
// (too short, FOpts running past the MIC, not a data MHDR).
std::optional<DataFrame> parse_data_frame(const Bytes& frame);

// The bytes of a data frame without its MIC (what the MIC covers).
Bytes serialize_without_mic(const DataFrame& f);

Direction direction_of(uint8_t mhdr);
bool is_confirmed(uint8_t mhdr);

struct SessionKeys {
    Key nwk_skey{};
    Key app_skey{};
};

// NwkSKey / AppSKey = AES(AppKey, 0x01 / 0x02 | AppNonce | NetID | DevNonce | pad).
SessionKeys derive_session_keys(const Key& app_key, uint32_t app_nonce, uint32_t net_id,
                                uint16_t dev_nonce);

struct JoinAcceptFields {
    // A network that plays a faulty header sets another; the MIC covers it.
    uint8_t mhdr = MHDR_JOIN_ACCEPT;
    uint32_t app_nonce = 0;         // 24 bits
    uint32_t net_id = 0;            // 24 bits
    uint32_t dev_addr = 0;
    uint8_t rx1_dr_offset = 0;      // 0..7
    uint8_t rx2_dr = 0;             // 0..15
    uint8_t rx_delay = 1;           // 0..15, seconds (0 means 1)
    // Channels 3..7, in Hz; a zero entry leaves the channel unset.
    std::optional<std::array<uint32_t, 5>> cf_list;
};

// The join accept as sent: MHDR in clear, the rest (MIC included) passed
// through the AES inverse cipher under AppKey, so the device restores it
// with the forward cipher alone.
Bytes build_join_accept(const Key& app_key, const JoinAcceptFields& f);

}  // namespace sim
