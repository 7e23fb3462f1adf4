// The node's supply current as a sequence of segments, put together from
// the two records the simulator keeps as the run goes: the radio's state
// changes (with the output power of each transmission) and the core's
// sleeps (with the SysTick ticks folded into each). Any source of the
// core's sleeps can feed it: the native core's WFI today, another back end
// tomorrow.
//
// A segment is handed on when it ends. Inside a sleep the pieces that a
// radio change cuts off wait for the wake-up, which tells how many ticks
// the sleep held; each piece gets its share by length (the ticks come at a
// steady 1 kHz).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "power_segment.h"

namespace report {

class PowerTrace {
public:
    using Sink = std::function<void(const PowerSegment&)>;

    // The core runs and the radio stands by at `start` until told otherwise.
    PowerTrace(sim::cycles_t start, Sink sink);

    void radio_state(sim::Sx1276::State state, sim::cycles_t at, double tx_dbm);
    void cpu_asleep(sim::cycles_t at);
    void cpu_awake(sim::cycles_t at, uint64_t folded_wakeups);
    // Closes the segment running at the end of the run.
    void finish(sim::cycles_t at);

private:
    // Ends the running segment at `at` (handed on, or kept for the wake-up
    // inside a sleep) and starts the next with the state as it is now.
    void cut(sim::cycles_t at);
    void hand_on(const PowerSegment& s);

    Sink sink_;
    PowerSegment running_;
    std::vector<PowerSegment> sleep_pieces_;
};

}  // namespace report
