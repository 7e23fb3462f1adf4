// The receiver's checks in the order a concentrator meets them: a receiver
// listening at all, a frame it can lock on, a channel and rate its plan
// demodulates, enough signal, a frame it decodes, no other frame on the
// channel as strong, and a payload CRC the gateway checks.
#include "hearing.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "lora_timing.h"

namespace sim {

namespace {

constexpr int LORA_BW_HZ = 125000;
constexpr uint32_t FSK_BITRATE = 50000;
// As any FSK receiver on the air: within this share of the bit rate, and
// at least this SNR.
constexpr double FSK_BITRATE_TOLERANCE = 0.05;
constexpr double FSK_DEMOD_FLOOR_DB = 8.0;

// SX1301-class figures at 125 kHz for SF12 and SF7; the rates between lie
// on the straight line joining them (3.2 dB per spreading factor).
constexpr std::array<double, 6> LORA_125_SENSITIVITY_DBM{-142.5, -139.3, -136.1, -132.9, -129.7, -126.5};
// Doubling the bandwidth doubles the noise the demodulator takes in.
constexpr double WIDE_BW_PENALTY_DB = 3.0;
// With this figure a frame at the sensitivity of SF7 arrives 6.5 dB under
// the noise and one at SF12's 22.5 dB under it, about where the LoRa
// demodulator's limits lie.
constexpr double GATEWAY_NOISE_FIGURE_DB = 3.0;

constexpr std::array<const char*, UNHEARD_REASONS> NAMES{
    "unreadable", "gateway transmitting", "no uplink data rate", "private sync word", "off plan",
    "rate not on the channel", "too weak", "wrong low data rate setting", "collision", "no CRC", "outage", "loss"};
constexpr std::array<const char*, UNHEARD_REASONS> KEYS{
    "unreadable", "gateway_transmitting", "no_data_rate", "sync_word", "off_plan", "rate_not_on_channel",
    "too_weak", "low_data_rate", "collision", "no_crc", "outage", "loss"};

int bandwidth_of(const Transmission& frame)
{
    return frame.lora ? frame.bw_hz : 2 * static_cast<int>(frame.bitrate);
}

Unheard plan_reason(PlanVerdict v)
{
    return v == PlanVerdict::OffPlan ? Unheard::OffPlan : Unheard::RateNotOnChannel;
}

}  // namespace

const char* to_string(Unheard u)
{
    return u < Unheard::Count ? NAMES[static_cast<std::size_t>(u)] : "?";
}

const char* key_of(Unheard u)
{
    return u < Unheard::Count ? KEYS[static_cast<std::size_t>(u)] : "?";
}

double gateway_noise_floor_dbm(int bw_hz)
{
    return -174.0 + 10.0 * std::log10(static_cast<double>(bw_hz)) + GATEWAY_NOISE_FIGURE_DB;
}

double gateway_sensitivity_dbm(int dr)
{
    if (dr >= 0 && dr < static_cast<int>(LORA_125_SENSITIVITY_DBM.size())) {
        return LORA_125_SENSITIVITY_DBM[static_cast<std::size_t>(dr)];
    }
    if (dr == 6) {
        return LORA_125_SENSITIVITY_DBM.back() + WIDE_BW_PENALTY_DB;
    }
    return gateway_noise_floor_dbm(2 * FSK_BITRATE) + FSK_DEMOD_FLOOR_DB;
}

std::optional<int> uplink_dr(const Transmission& frame)
{
    if (!frame.lora) {
        const double off = std::abs(double(frame.bitrate) - double(FSK_BITRATE));
        return off <= FSK_BITRATE_TOLERANCE * FSK_BITRATE ? std::optional<int>(7) : std::nullopt;
    }
    if (frame.iq_inverted || frame.implicit_header) {
        return std::nullopt;
    }
    if (frame.bw_hz == LORA_BW_HZ && frame.sf >= 7 && frame.sf <= 12) {
        return 12 - frame.sf;
    }
    if (frame.bw_hz == 2 * LORA_BW_HZ && frame.sf == 7) {
        return 6;
    }
    return std::nullopt;
}

Hearing hear(const Air& air, int gateway, const GatewayPlan& plan, const Transmission& frame)
{
    Hearing h;
    h.dr = uplink_dr(frame);
    h.rssi_dbm = air.rx_power_dbm(frame, gateway);
    h.snr_db = std::min(h.rssi_dbm - gateway_noise_floor_dbm(bandwidth_of(frame)), GATEWAY_MAX_SNR_DB);
    if (frame.cut || frame.payload.empty()) {
        h.unheard = Unheard::Unreadable;
    } else if (air.sending(gateway, frame.start, frame.end)) {
        h.unheard = Unheard::Transmitting;
    } else if (!h.dr) {
        h.unheard = Unheard::NoDataRate;
    } else if (frame.lora && frame.sync_word != PUBLIC_SYNC_WORD) {
        h.unheard = Unheard::SyncWord;
    } else if (const PlanVerdict v = plan_verdict(plan, frame.freq_hz, *h.dr); v != PlanVerdict::Carried) {
        h.unheard = plan_reason(v);
    } else if (h.rssi_dbm < gateway_sensitivity_dbm(*h.dr)) {
        h.unheard = Unheard::TooWeak;
    } else if (frame.lora && frame.low_data_rate != lora_needs_low_data_rate(frame.sf, frame.bw_hz)) {
        h.unheard = Unheard::LowDataRate;
    } else if (!air.survives(frame, gateway)) {
        h.unheard = Unheard::Collision;
    } else if (!frame.crc) {
        h.unheard = Unheard::NoCrc;
    }
    return h;
}

}  // namespace sim
