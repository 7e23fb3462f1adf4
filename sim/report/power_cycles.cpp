/*
 * Splits the stream of power segments into report cycles as they arrive. When the radio enters Tx,
 * add cuts the running cycle at the chosen boundary and moves the segments and markers from there
 * on into a new cycle. The old cycle is kept as the last complete one only if it also began at a
 * transmission's lead. bound_memory drops the oldest half of a cycle that grows too long and marks
 * it as not starting at a transmission, so it never becomes the complete one.
 */
#include "power_cycles.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace report {

namespace {

// The part of `s` from `from` on; `s` keeps the part before. The folded
// ticks go with the length.
PowerSegment split_off(PowerSegment& s, sim::cycles_t from)
{
    PowerSegment after = s;
    const double share = double(s.end - from) / double(s.end - s.start);
    after.start = from;
    // Example: a segment from 0 to 100 with 4 folded ticks, split at 75, keeps 3 before the split
    // and gives 1 to the part after.
    after.folded_wakeups = s.folded_wakeups * share;
    s.end = from;
    s.folded_wakeups -= after.folded_wakeups;
    return after;
}

}  // namespace

PowerCycles::PowerCycles(sim::cycles_t start)
{
    running_.start = running_.end = start;
}

void PowerCycles::add(const PowerSegment& s)
{
    const bool tx = s.radio == sim::Sx1276::State::Tx;
    // Only the first Tx segment of a transmission starts a cycle; consecutive Tx segments just
    // extend it.
    if (tx && !transmitting_) {
        const sim::cycles_t lead = s.start > LEAD ? s.start - LEAD : 0;
        // The boundary never falls before the running cycle's start, nor inside the last receive
        // window.
        start_cycle_at(std::max({lead, last_rx_end_, running_.start}));
    }
    transmitting_ = tx;
    if (s.radio == sim::Sx1276::State::Rx) {
        last_rx_end_ = s.end;
    }
    running_.segments.push_back(s);
    running_.end = s.end;
    bound_memory();
}

void PowerCycles::mark(const PowerMarker& m)
{
    running_.markers.push_back(m);
}

void PowerCycles::start_cycle_at(sim::cycles_t boundary)
{
    if (boundary <= running_.start) {
        // Two transmissions within the lead: one cycle holds both.
        return;
    }
    PowerCycle next;
    next.start = boundary;
    next.end = running_.end;
    auto& segs = running_.segments;
    const auto first_after = std::find_if(segs.begin(), segs.end(),
                                          [boundary](const PowerSegment& s) { return s.end > boundary; });
    // A segment that straddles the boundary is split, so each cycle covers exactly its own time.
    if (first_after != segs.end() && first_after->start < boundary) {
        next.segments.push_back(split_off(*first_after, boundary));
        next.segments.insert(next.segments.end(), std::make_move_iterator(std::next(first_after)),
                             std::make_move_iterator(segs.end()));
        segs.erase(std::next(first_after), segs.end());
    } else {
        next.segments.assign(std::make_move_iterator(first_after), std::make_move_iterator(segs.end()));
        segs.erase(first_after, segs.end());
    }
    auto& marks = running_.markers;
    // stable_partition keeps the markers in time order on both sides.
    const auto first_mark = std::stable_partition(marks.begin(), marks.end(),
                                                  [boundary](const PowerMarker& m) { return m.at < boundary; });
    next.markers.assign(std::make_move_iterator(first_mark), std::make_move_iterator(marks.end()));
    marks.erase(first_mark, marks.end());

    running_.end = boundary;
    // The first cycle begins at construction rather than at a transmission's lead, so it is never
    // complete and is dropped here.
    running_.complete = started_by_tx_;
    if (running_.complete) {
        last_complete_ = std::move(running_);
    }
    running_ = std::move(next);
    started_by_tx_ = true;
}

void PowerCycles::bound_memory()
{
    auto& segs = running_.segments;
    if (segs.size() <= MAX_SEGMENTS) {
        return;
    }
    const auto keep_from = segs.begin() + static_cast<std::ptrdiff_t>(segs.size() / 2);
    running_.start = keep_from->start;
    segs.erase(segs.begin(), keep_from);
    auto& marks = running_.markers;
    const sim::cycles_t from = running_.start;
    marks.erase(std::remove_if(marks.begin(), marks.end(), [from](const PowerMarker& m) { return m.at < from; }),
                marks.end());
    running_.cut_short = true;
    started_by_tx_ = false;
}

const PowerCycle& PowerCycles::chosen() const
{
    return last_complete_.complete ? last_complete_ : running_;
}

}  // namespace report
