/*
 * Turns a segment into the charge of each consumer from the current constants of energy.h, and
 * names consumers and states. current_ma sums the same per-consumer charges and divides by the
 * segment's length, so the plotted current and the stacked run charges agree.
 */
#include "power_segment.h"

#include <algorithm>

#include "energy.h"

namespace report {

namespace {

using State = sim::Sx1276::State;

std::size_t index(Consumer c)
{
    return static_cast<std::size_t>(c);
}

}  // namespace

std::string_view consumer_name(Consumer c)
{
    switch (c) {
    case Consumer::McuAsleep:
        return "MCU asleep";
    case Consumer::McuAwake:
        return "MCU awake";
    case Consumer::RadioStandby:
        return "radio standby";
    case Consumer::RadioRx:
        return "radio RX";
    case Consumer::RadioTx:
        return "radio TX";
    case Consumer::RadioSynth:
        return "radio synthesiser";
    case Consumer::RadioSleep:
        return "radio sleep";
    case Consumer::Count:
        break;
    }
    return "?";
}

double seconds(const PowerSegment& s)
{
    return double(s.end - s.start) / double(sim::CPU_HZ);
}

std::array<double, CONSUMERS> charge_mas(const PowerSegment& s)
{
    std::array<double, CONSUMERS> q{};
    const double t = seconds(s);
    if (s.cpu_asleep) {
        // A folded tick runs the core for a moment inside the sleep.
        const double run = std::min(t, s.folded_wakeups * WAKEUP_RUN_S);
        q[index(Consumer::McuAwake)] = run * MCU_RUN_MA;
        q[index(Consumer::McuAsleep)] = (t - run) * MCU_SLEEP_MA;
    } else {
        q[index(Consumer::McuAwake)] = t * MCU_RUN_MA;
    }
    switch (s.radio) {
    case State::Sleep:
        q[index(Consumer::RadioSleep)] = t * RADIO_SLEEP_MA;
        break;
    case State::Standby:
        q[index(Consumer::RadioStandby)] = t * RADIO_STANDBY_MA;
        break;
    case State::Synth:
        q[index(Consumer::RadioSynth)] = t * RADIO_SYNTH_MA;
        break;
    case State::Tx:
        q[index(Consumer::RadioTx)] = t * tx_current_ma(s.tx_dbm);
        break;
    case State::Rx:
    // Count is billed as RX, so every state value charges some radio current.
    case State::Count:
        q[index(Consumer::RadioRx)] = t * RADIO_RX_MA;
        break;
    }
    return q;
}

double current_ma(const PowerSegment& s)
{
    const double t = seconds(s);
    // A zero-length segment reads as 0 mA rather than dividing by zero.
    if (t <= 0) {
        return 0.0;
    }
    double mas = 0;
    for (double q : charge_mas(s)) {
        mas += q;
    }
    return mas / t;
}

std::string_view cpu_state_name(const PowerSegment& s)
{
    return s.cpu_asleep ? "sleep" : "run";
}

std::string_view radio_state_name(State s)
{
    switch (s) {
    case State::Sleep:
        return "sleep";
    case State::Standby:
        return "standby";
    case State::Synth:
        return "synth";
    case State::Tx:
        return "tx";
    case State::Rx:
    // Count falls through to "rx", matching how charge_mas bills it.
    case State::Count:
        break;
    }
    return "rx";
}

}  // namespace report
