// The JSON the packet-forwarder protocol carries: `rxpk` (frames the
// gateway heard) and `stat` (its counts) in PUSH_DATA, `txpk` (a frame to
// send) in PULL_RESP, `txpk_ack` (what became of it) in TX_ACK. Frequencies
// travel in MHz, LoRa rates as "SF7BW125", FSK rates as a bit rate, the
// frame itself in base64. What comes from the other side is checked field by
// field: a packet that cannot be read is refused with the reason, never
// half taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datagram.h"

namespace bridge {

struct Modulation {
    bool lora = true;
    int sf = 7;                // LoRa: 7..12
    int bw_khz = 125;          // LoRa: 125, 250, 500
    uint32_t bitrate = 50000;  // FSK
};

// "SF7BW125"; nullopt for anything a LoRa concentrator cannot do.
std::string lora_datr(int sf, int bw_khz);
std::optional<Modulation> parse_lora_datr(const std::string& text);

// One frame heard.
struct RxPacket {
    std::string time;          // UTC, ISO 8601 with microseconds; empty: left out
    uint32_t tmst = 0;         // the concentrator's microsecond counter at the frame's end
    int chan = 0;              // the demodulator of the gateway's plan
    int rfch = 0;              // the radio chain
    uint32_t freq_hz = 0;
    int stat = 1;              // payload CRC: 1 good, -1 bad, 0 none
    Modulation mod;
    std::string codr = "4/5";  // LoRa only
    double rssi_dbm = 0;       // sent as a whole number
    double lsnr_db = 0;        // LoRa only, one decimal
    Bytes data;
};

// The gateway's counts since its previous report.
struct Stat {
    std::string time;          // "2026-12-17 15:50:00 GMT"
    uint32_t rxnb = 0;         // frames received
    uint32_t rxok = 0;         // of those with a good CRC
    uint32_t rxfw = 0;         // forwarded
    double ackr = 0;           // share of PUSH_DATA acknowledged, in %
    uint32_t dwnb = 0;         // downlinks received (PULL_RESP)
    uint32_t txnb = 0;         // frames sent
};

// One frame to send: at the counter value `tmst`, or at once (`imme`).
struct TxPacket {
    bool imme = false;
    std::optional<uint32_t> tmst;
    bool gps_time = false;     // timed by GPS time (tmms) only
    uint32_t freq_hz = 0;
    int rfch = 0;
    std::optional<int> powe_dbm;   // none: the gateway's default
    Modulation mod;
    std::string codr = "4/5";
    uint32_t fdev_hz = 0;      // FSK only
    bool ipol = false;         // LoRa I/Q inverted (downlinks are)
    int prea = 8;              // preamble: LoRa symbols, FSK bytes
    bool ncrc = false;         // no payload CRC
    Bytes data;
};

// The TX_ACK errors of the protocol.
enum class TxError { None, TooLate, TooEarly, CollisionPacket, CollisionBeacon, TxFreq, TxPower, GpsUnlocked };

const char* tx_error_name(TxError e);
std::optional<TxError> parse_tx_error(const std::string& name);
inline constexpr int TX_ERRORS = 8;

// PUSH_DATA's JSON: frames, counts, or both.
std::string push_json(const std::vector<RxPacket>& rxpk, const std::optional<Stat>& stat);
std::string txpk_json(const TxPacket& t);
std::string tx_ack_json(TxError e);

struct PushParse {
    std::vector<RxPacket> rxpk;        // those that could be read
    std::optional<Stat> stat;
    std::vector<std::string> errors;   // one per part that could not be read
};

PushParse parse_push(const std::string& json);

struct TxParse {
    std::optional<TxPacket> txpk;
    std::string error;
};

TxParse parse_txpk(const std::string& json);

struct TxAckParse {
    std::optional<TxError> error;      // an empty TX_ACK is NONE
    std::string problem;               // why it could not be read
};

TxAckParse parse_tx_ack(const std::string& json);

}  // namespace bridge
