/*
 * Maps TXPower indexes to dBm and data rates to needed SNR, and turns the margin of a best SNR
 * into ADR steps. SnrHistory keeps a sliding window whose max is the SNR adr_setting takes.
 */
#include "adr.h"

#include <algorithm>
#include <cmath>

namespace sim {

double tx_power_dbm(int index)
{
    static constexpr double POWERS[] = {20, 14, 11, 8, 5, 2};
    // An index out of 0..5 gives the lowest power, 2 dBm.
    return index >= 0 && index <= ADR_MIN_POWER_INDEX ? POWERS[index] : POWERS[ADR_MIN_POWER_INDEX];
}

double required_snr_db(int dr)
{
    return -20.0 + 2.5 * std::clamp(dr, 0, ADR_MAX_DR);
}

AdrSetting adr_setting(double max_snr_db, AdrSetting now, double installation_margin_db)
{
    const double margin = max_snr_db - required_snr_db(now.dr) - installation_margin_db;
    // Example: at DR0 with a best SNR of -5 dB, the margin is -5 + 20 - 10 = 5 and floor(5 / 3)
    // gives one step, to DR1. A margin of -4 gives -2 steps, which only lower the power index, and
    // never below 1.
    int steps = static_cast<int>(std::floor(margin / ADR_STEP_DB));
    AdrSetting next = now;
    while (steps > 0 && next.dr < ADR_MAX_DR) {
        next.dr++;
        steps--;
    }
    while (steps > 0 && next.power < ADR_MIN_POWER_INDEX) {
        next.power++;
        steps--;
    }
    while (steps < 0 && next.power > ADR_MAX_POWER_INDEX) {
        next.power--;
        steps++;
    }
    return next;
}

void SnrHistory::add(double snr_db)
{
    snr_.push_back(snr_db);
    if (snr_.size() > ADR_HISTORY) {
        // Dropping the oldest keeps at most ADR_HISTORY values.
        snr_.pop_front();
    }
}

std::optional<double> SnrHistory::max() const
{
    if (snr_.empty()) {
        return std::nullopt;
    }
    return *std::max_element(snr_.begin(), snr_.end());
}

}  // namespace sim
