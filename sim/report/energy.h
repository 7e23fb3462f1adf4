// The charge the board draws, estimated from what the simulator measured
// (time per radio state, each transmission's power, CPU sleep and wake-ups)
// and datasheet supply currents. An estimate for comparing runs, not a
// measurement: the display, the LED and regulator losses are left out.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sx1276.h"

namespace report {

// Supply currents, mA.
inline constexpr double RADIO_SLEEP_MA = 0.0002;   // SX1276 sleep, 0.2 uA
inline constexpr double RADIO_STANDBY_MA = 1.6;
inline constexpr double RADIO_SYNTH_MA = 5.8;      // FSTX / FSRX
inline constexpr double RADIO_RX_MA = 11.5;        // LoRa 125 kHz, LNA boost on
inline constexpr double RADIO_TX_17DBM_MA = 87.0;  // PA_BOOST up to +17 dBm
inline constexpr double RADIO_TX_20DBM_MA = 120.0; // PA_BOOST +20 dBm (high-power mode)
inline constexpr double MCU_RUN_MA = 30.0;         // STM32F303 run at 72 MHz, peripherals on
inline constexpr double MCU_SLEEP_MA = 8.0;        // sleep at 72 MHz, peripherals on
// Core time of one wake-up that the simulator folds into a sleep (a SysTick
// handler run in batched mode): entry, handler, exit. A wake-up that ends a
// sleep needs no such estimate: the core's run time after it is on the clock.
inline constexpr double WAKEUP_RUN_S = 2e-6;

// Supply current of a transmission at `power_dbm` on PA_BOOST.
double tx_current_ma(double power_dbm);

struct EnergyInput {
    std::array<sim::cycles_t, static_cast<std::size_t>(sim::Sx1276::State::Count)> radio{};
    std::vector<sim::Sx1276::TxRecord> transmissions;
    sim::cycles_t elapsed = 0;       // simulated time of the run (the clock at its end)
    sim::cycles_t cpu_sleep = 0;
    uint64_t folded_wakeups = 0;     // SysTick ticks run inside a sleep
};

// Charge drawn over the run, mAh.
double charge_mah(const EnergyInput& in);

// The mean supply current of `charge_mah` drawn over `seconds`, mA.
double average_current_ma(double charge_mah, double seconds);

// Days a battery of `capacity_mah` lasts at `average_ma`: the whole
// capacity, no self-discharge, no cut-off voltage; 0 when nothing is drawn.
double battery_life_days(double capacity_mah, double average_ma);

}  // namespace report
