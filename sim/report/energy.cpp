#include "energy.h"

#include <algorithm>

namespace report {

namespace {

constexpr double SECONDS_PER_HOUR = 3600.0;

double seconds(sim::cycles_t c)
{
    return double(c) / double(sim::CPU_HZ);
}

double radio_time(const EnergyInput& in, sim::Sx1276::State s)
{
    return seconds(in.radio[static_cast<std::size_t>(s)]);
}

}  // namespace

double tx_current_ma(double power_dbm)
{
    return power_dbm > 17.0 ? RADIO_TX_20DBM_MA : RADIO_TX_17DBM_MA;
}

double charge_mah(const EnergyInput& in)
{
    using State = sim::Sx1276::State;
    // mA * s, then hours at the end.
    double mas = radio_time(in, State::Sleep) * RADIO_SLEEP_MA + radio_time(in, State::Standby) * RADIO_STANDBY_MA +
                 radio_time(in, State::Synth) * RADIO_SYNTH_MA + radio_time(in, State::Rx) * RADIO_RX_MA;
    // Transmit time is charged per frame at its power; what the state count
    // has beyond the records (none, normally) at the lower current.
    double tx_recorded = 0;
    for (const sim::Sx1276::TxRecord& t : in.transmissions) {
        // A frame still on the air when the run ended counts up to the end.
        const sim::cycles_t end = std::min(t.end, in.elapsed);
        const double s = end > t.start ? seconds(end - t.start) : 0.0;
        tx_recorded += s;
        mas += s * tx_current_ma(t.power_dbm);
    }
    mas += std::max(0.0, radio_time(in, State::Tx) - tx_recorded) * RADIO_TX_17DBM_MA;

    const double sleep = std::min(seconds(in.cpu_sleep), seconds(in.elapsed));
    const double run = seconds(in.elapsed) - sleep;
    mas += run * MCU_RUN_MA + sleep * MCU_SLEEP_MA;
    mas += double(in.folded_wakeups) * WAKEUP_RUN_S * (MCU_RUN_MA - MCU_SLEEP_MA);
    return mas / SECONDS_PER_HOUR;
}

double average_current_ma(double charge_mah, double seconds)
{
    return seconds > 0 ? charge_mah * SECONDS_PER_HOUR / seconds : 0.0;
}

double battery_life_days(double capacity_mah, double average_ma)
{
    constexpr double HOURS_PER_DAY = 24.0;
    return average_ma > 0 ? capacity_mah / average_ma / HOURS_PER_DAY : 0.0;
}

}  // namespace report
