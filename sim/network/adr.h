// Adaptive data rate as deployed network servers run it: from the best SNR
// of a device's recent uplinks, the margin over what its data rate needs,
// less an installation margin, buys one step per 3 dB: first a faster data
// rate, up to DR5, then less transmit power. A margin below zero raises the
// power back, never above the device's default; the data rate is never
// lowered by the network (the device does that itself when it stops hearing
// the network).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace sim {

// LoRaWAN 1.0 EU868 TXPower indexes: 0 is 20 dBm, then 14, 11, 8, 5, 2.
// 14 dBm (index 1) is the device's default and the most the 868 MHz
// sub-bands of its channels allow, so the network never asks for more.
inline constexpr int ADR_MAX_POWER_INDEX = 1;
inline constexpr int ADR_MIN_POWER_INDEX = 5;
// The fastest rate ADR uses: DR6 and DR7 exist on one channel each.
inline constexpr int ADR_MAX_DR = 5;
inline constexpr std::size_t ADR_HISTORY = 20;
inline constexpr double ADR_INSTALLATION_MARGIN_DB = 10.0;
inline constexpr double ADR_STEP_DB = 3.0;

// The transmit power of a TXPower index, in dBm.
double tx_power_dbm(int index);

// The SNR a LoRa rate needs at the gateway: -20 dB at DR0 (SF12) to -7.5 dB
// at DR5 (SF7), 2.5 dB per step.
double required_snr_db(int dr);

struct AdrSetting {
    int dr = 0;
    int power = ADR_MAX_POWER_INDEX;   // TXPower index

    bool operator==(const AdrSetting&) const = default;
};

// The setting the history of best SNR `max_snr_db` asks for, from the
// device's present one. Only for LoRa rates DR0-5.
AdrSetting adr_setting(double max_snr_db, AdrSetting now, double installation_margin_db = ADR_INSTALLATION_MARGIN_DB);

// The SNRs of a device's last ADR_HISTORY uplinks that asked for ADR.
class SnrHistory {
public:
    void add(double snr_db);
    void clear() { snr_.clear(); }
    bool full() const { return snr_.size() == ADR_HISTORY; }
    std::size_t size() const { return snr_.size(); }
    std::optional<double> max() const;

private:
    std::deque<double> snr_;
};

}  // namespace sim
