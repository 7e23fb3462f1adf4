// One stretch of the node's supply current in which neither the CPU nor the
// radio changes state, and what each consumer draws in it, from the same
// datasheet currents as the summary's estimate (energy.h).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "clock.h"
#include "sx1276.h"

namespace report {

// The consumers the whole-run view stacks, bottom first.
enum class Consumer { McuAsleep, McuAwake, RadioStandby, RadioRx, RadioTx, RadioSynth, RadioSleep, Count };
inline constexpr std::size_t CONSUMERS = static_cast<std::size_t>(Consumer::Count);

std::string_view consumer_name(Consumer c);

struct PowerSegment {
    sim::cycles_t start = 0;
    sim::cycles_t end = 0;
    bool cpu_asleep = false;
    // SysTick ticks the core ran inside this sleep without waking; a share
    // (not a whole number) when a radio change splits the sleep.
    double folded_wakeups = 0;
    sim::Sx1276::State radio = sim::Sx1276::State::Standby;
    double tx_dbm = 0;          // the output power while the radio transmits
};

double seconds(const PowerSegment& s);

// Charge of each consumer over the segment, mA·s.
std::array<double, CONSUMERS> charge_mas(const PowerSegment& s);

// The mean supply current over the segment (the folded wake-ups spread
// over their sleep), mA.
double current_ma(const PowerSegment& s);

// The CPU's and the radio's state as words: "run"/"sleep";
// "sleep", "standby", "synth", "tx", "rx".
std::string_view cpu_state_name(const PowerSegment& s);
std::string_view radio_state_name(sim::Sx1276::State s);

}  // namespace report
