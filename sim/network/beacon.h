// The network's beacons and ping slots. A gateway sends a beacon every 128 s
// on the beacon channel: 17 bytes at SF9, implicit header, no radio CRC,
// carrying the network, the beacon time and the gateway's position, each
// half guarded by its own CRC-16. Ping slots follow each beacon at an offset
// both sides derive from the beacon time and the device address with AES.
// The CRC and the AES here are the network's own (the AES is OpenSSL's), so
// they share nothing with the device's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "air.h"
#include "clock.h"
#include "lorawan_crypto.h"

namespace sim {

inline constexpr std::size_t BEACON_LEN = 17;
inline constexpr uint32_t BEACON_PERIOD_S = 128;
inline constexpr cycles_t BEACON_PERIOD = sec_to_cycles(BEACON_PERIOD_S);
// After a beacon starts, this long is kept free of ping slots.
inline constexpr cycles_t BEACON_RESERVED = ms_to_cycles(2120);
// Ping slot offsets count in these steps; slots repeat every 2^exp units.
inline constexpr cycles_t PING_OFFSET_STEP = ms_to_cycles(30);
inline constexpr cycles_t PING_SLOT_UNIT = ms_to_cycles(960);
inline constexpr int PING_MAX_EXP = 7;
inline constexpr uint32_t BEACON_FREQ_HZ = 869525000;
inline constexpr int BEACON_SF = 9;

// Byte offsets in the beacon.
inline constexpr std::size_t BEACON_TIME_AT = 3;
inline constexpr std::size_t BEACON_CRC1_AT = 7;
inline constexpr std::size_t BEACON_INFO_AT = 8;
inline constexpr std::size_t BEACON_LAT_AT = 9;
inline constexpr std::size_t BEACON_LON_AT = 12;
inline constexpr std::size_t BEACON_CRC2_AT = 15;

struct BeaconFields {
    uint32_t net_id = 0;  // 24 bits
    uint32_t time = 0;    // seconds
    uint8_t info = 0;
    int32_t lat = 0;      // 24 bits, signed
    int32_t lon = 0;      // 24 bits, signed
};

// CRC-16 with polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t beacon_crc16(const uint8_t* data, std::size_t len);

// The 17 bytes, least significant byte first: network, time, low byte of
// the CRC over bytes 0-6, info, latitude, longitude, CRC over bytes 0-14.
Bytes build_beacon(const BeaconFields& f);

// The slot offset of a beacon period, in PING_OFFSET_STEP units within the
// first ping period: the first two bytes of AES-128 under the all-zero key
// of time | device address | eight zero bytes, masked for the period
// exponent (0 to 7).
uint16_t ping_offset(uint32_t beacon_time, uint32_t dev_addr, int intv_exp);

// When the network starts a downlink in each ping slot of the period whose
// beacon started at beacon_start: 128 / 2^intv_exp slots.
std::vector<cycles_t> ping_slot_starts(cycles_t beacon_start, uint32_t beacon_time, uint32_t dev_addr,
                                       int intv_exp);

// What happens to one beacon on its way out.
enum class BeaconFault {
    None,
    Dropped,       // not sent at all
    Foreign,       // sent with another network's identifier (CRCs good)
    BadFirstCrc,   // a bit of the time flipped after the CRCs were made
    BadSecondCrc,  // a bit of the latitude flipped: only the second CRC fails
};

struct BeaconScenario {
    bool enabled = false;
    // The first beacon; when that time has passed as the sender starts, the
    // next one on the same grid.
    cycles_t first_at = BEACON_PERIOD;
    uint32_t first_time = 1'300'000'000;  // a multiple of 128
    // The gateway's clock against the simulated one: positive runs fast, so
    // its beacons come early, 128 s * ppm / 10^6 per period.
    double drift_ppm = 0.0;
    // Chances in [0, 1] for each beacon, drawn once per beacon.
    double drop_rate = 0.0;
    double foreign_rate = 0.0;
    double bad_crc1_rate = 0.0;
    double bad_crc2_rate = 0.0;
    // Faults by beacon index (0 is the first); these replace the draw.
    std::map<int, BeaconFault> faults;
    uint64_t seed = 1;
    // Gateway fields.
    uint8_t info = 0;
    int32_t lat = 0;
    int32_t lon = 0;
    // On the air. Gateways send beacons with plain (not inverted) I/Q. The
    // preamble of 8 symbols gives the 144.384 ms air time the device
    // subtracts from the reception time.
    uint32_t freq_hz = BEACON_FREQ_HZ;
    double power_dbm = 14.0;
    bool iq_inverted = false;
    uint16_t preamble_symbols = 8;
};

struct BeaconSent {
    int index = 0;
    cycles_t start = 0;
    uint32_t time = 0;
    BeaconFault fault = BeaconFault::None;
    uint64_t frame_id = 0;  // on the air's log; 0 when dropped
    Bytes bytes;            // as sent (empty when dropped)
};

// A beacon as a frame on the air.
Transmission beacon_frame(const BeaconScenario& s, cycles_t start, const Bytes& bytes);

// Sends the beacons of a scenario from a node of the air (the gateway's),
// one at each due time of the simulated clock; does nothing when the
// scenario is not enabled.
class BeaconSender : public TimedSource {
public:
    BeaconSender(Air& air, int node, uint32_t net_id, const BeaconScenario& scenario);
    ~BeaconSender() override;
    BeaconSender(const BeaconSender&) = delete;
    BeaconSender& operator=(const BeaconSender&) = delete;

    // When beacon `index` starts, the drift applied.
    cycles_t start_of(int index) const;
    uint32_t time_of(int index) const;
    const std::vector<BeaconSent>& sent() const { return sent_; }

    void on_event(cycles_t now) override;

private:
    BeaconFault fault_of(int index);
    Bytes bytes_of(int index, BeaconFault fault) const;

    Air& air_;
    int node_;
    uint32_t net_id_;
    BeaconScenario scenario_;
    int next_ = 0;
    std::mt19937_64 rng_;
    std::vector<BeaconSent> sent_;
};

}  // namespace sim
