/*
 * Splits the run into power segments at each radio change and each CPU sleep or wake; every change
 * calls cut, which closes the running segment and starts the next one from the current state.
 * Segments that end while the core is awake go straight to the sink. Segments inside a sleep wait
 * in sleep_pieces_ until cpu_awake shares the sleep's folded ticks among them by length. finish
 * must come last, or the final segment is never handed on.
 */
#include "power_trace.h"

#include <utility>

namespace report {

PowerTrace::PowerTrace(sim::cycles_t start, Sink sink) : sink_(std::move(sink))
{
    running_.start = running_.end = start;
}

void PowerTrace::hand_on(const PowerSegment& s)
{
    // Two changes at the same cycle leave an empty segment, and it is dropped here.
    if (s.end > s.start && sink_) {
        sink_(s);
    }
}

void PowerTrace::cut(sim::cycles_t at)
{
    PowerSegment done = running_;
    done.end = at;
    if (done.cpu_asleep) {
        // Pieces are kept only when longer than zero, so `slept` below is above zero whenever
        // there is a piece to share among.
        if (done.end > done.start) {
            sleep_pieces_.push_back(done);
        }
    } else {
        hand_on(done);
    }
    running_.start = running_.end = at;
}

void PowerTrace::radio_state(sim::Sx1276::State state, sim::cycles_t at, double tx_dbm)
{
    cut(at);
    running_.radio = state;
    running_.tx_dbm = tx_dbm;
}

void PowerTrace::cpu_asleep(sim::cycles_t at)
{
    cut(at);
    running_.cpu_asleep = true;
}

void PowerTrace::cpu_awake(sim::cycles_t at, uint64_t folded_wakeups)
{
    cut(at);
    running_.cpu_asleep = false;
    sim::cycles_t slept = 0;
    for (const PowerSegment& p : sleep_pieces_) {
        slept += p.end - p.start;
    }
    for (PowerSegment& p : sleep_pieces_) {
        // Example: 10 ticks over pieces of 300 and 700 cycles give 3 and 7.
        p.folded_wakeups = double(folded_wakeups) * double(p.end - p.start) / double(slept);
        hand_on(p);
    }
    sleep_pieces_.clear();
}

void PowerTrace::finish(sim::cycles_t at)
{
    if (running_.cpu_asleep) {
        // The run ended inside a sleep whose wake-up never came: its ticks
        // are unknown here, so none are counted.
        cpu_awake(at, 0);
    } else {
        cut(at);
    }
}

}  // namespace report
