// The report cycle the profile shows at full resolution, kept while the
// run goes on without keeping the run: a cycle starts a moment before each
// transmission of the device (the job that prepares it runs just before),
// but not before the last receive window has closed (a join's window and
// the first report can come within that moment), and ends where the next
// one starts. Only the cycle running now and the
// last complete one are held, so a run of a year costs no more than one of
// ten minutes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "power_segment.h"

namespace report {

// Something the node did that the profile names: a console line, a change
// of the display.
struct PowerMarker {
    enum class Kind { Console, Display };
    sim::cycles_t at = 0;
    Kind kind = Kind::Console;
    std::string text;
};

struct PowerCycle {
    sim::cycles_t start = 0;
    sim::cycles_t end = 0;
    std::vector<PowerSegment> segments;   // in time order, covering start..end
    std::vector<PowerMarker> markers;
    bool complete = false;                // from one transmission's lead to the next's
    bool cut_short = false;               // its start was dropped to bound the memory
};

class PowerCycles {
public:
    // How long before a transmission its cycle starts.
    static constexpr sim::cycles_t LEAD = sim::sec_to_cycles(1);
    // The most segments a cycle keeps: some 300 make a report cycle; a
    // stretch without any transmission drops its oldest half at this.
    static constexpr std::size_t MAX_SEGMENTS = 200'000;

    explicit PowerCycles(sim::cycles_t start);

    // Segments in time order, each starting where the last ended.
    void add(const PowerSegment& s);
    void mark(const PowerMarker& m);

    // The last complete cycle; without one, the cycle still running (up to
    // the last segment added).
    const PowerCycle& chosen() const;

private:
    void start_cycle_at(sim::cycles_t boundary);
    void bound_memory();

    PowerCycle running_;
    PowerCycle last_complete_;
    bool started_by_tx_ = false;          // running_ began at a transmission's lead
    bool transmitting_ = false;
    sim::cycles_t last_rx_end_ = 0;
};

}  // namespace report
