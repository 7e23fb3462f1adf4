// How the gateway's receiver takes a frame from a device: the EU868 data
// rate it demodulates it at, how strong it arrives, and, when it is not
// heard, why not. The receiver is an SX1301-class concentrator: half-duplex,
// it hears nothing while the gateway sends; it locks only on LoRa frames
// with the public sync word, on a channel of its plan, at a rate that
// channel carries, above the sensitivity of that rate; it decodes them only
// with the low data rate optimisation their symbol length needs, when no
// other frame on the channel drowns them; and the gateway forwards only
// frames whose payload CRC checks.
#pragma once

#include <cstdint>
#include <optional>

#include "air.h"
#include "gateway_plan.h"

namespace sim {

// Why the gateway did not take a frame the device sent. All but the last
// two come from its receiver, those from the scenario (an outage, the lossy
// network's draw).
enum class Unheard {
    Unreadable,        // cut short by its sender
    Transmitting,      // the gateway was sending (a downlink, a beacon) meanwhile
    NoDataRate,        // a modulation no EU868 uplink rate has
    SyncWord,          // LoRa without the public sync word 0x34
    OffPlan,           // a frequency no channel of the plan is on
    RateNotOnChannel,  // on a channel of the plan that does not carry its rate
    TooWeak,           // below the sensitivity of its rate
    LowDataRate,       // low data rate optimisation not as its rate needs
    Collision,         // another frame on the channel, not weaker by the capture margin
    NoCrc,             // sent without a payload CRC: not forwarded
    Outage,
    Loss,
    Count,
};

inline constexpr std::size_t UNHEARD_REASONS = static_cast<std::size_t>(Unheard::Count);

// "off plan", "too weak", ...
const char* to_string(Unheard u);
// off_plan, too_weak, ... (for JSON keys)
const char* key_of(Unheard u);

// The public LoRaWAN sync word; 0x12 is that of private networks.
inline constexpr uint8_t PUBLIC_SYNC_WORD = 0x34;

// The most SNR the concentrator reports. Its demodulator estimates the SNR
// from the despread symbols against the noise in the other bins, and that
// estimate saturates: packets from a device beside the gateway come in at
// about +10 dB, however strong. The network sees no more, and its ADR
// reckons with no more.
inline constexpr double GATEWAY_MAX_SNR_DB = 10.0;

struct Hearing {
    std::optional<int> dr;       // the EU868 rate of its modulation, if any
    double rssi_dbm = 0;
    // As the concentrator reports it: over the gateway's own noise floor,
    // at most GATEWAY_MAX_SNR_DB.
    double snr_db = 0;
    std::optional<Unheard> unheard;

    bool heard() const { return !unheard; }
};

// The gateway's sensitivity at an EU868 data rate: LoRa at 125 kHz from
// -142.5 dBm at SF12 to -126.5 dBm at SF7, 3 dB less at 250 kHz (DR6), and
// for FSK (DR7) its demodulation floor over the noise.
double gateway_sensitivity_dbm(int dr);
// Thermal noise in the bandwidth plus the gateway's noise figure.
double gateway_noise_floor_dbm(int bw_hz);

// The rate of a frame's modulation: DR0-5 LoRa at 125 kHz, DR6 SF7 at
// 250 kHz, DR7 FSK at 50 kbit/s (within the deviation an FSK receiver
// takes). A LoRa uplink has plain I/Q and an explicit header.
std::optional<int> uplink_dr(const Transmission& frame);

// The receiver's verdict on a frame from another node, at its end.
Hearing hear(const Air& air, int gateway, const GatewayPlan& plan, const Transmission& frame);

}  // namespace sim
