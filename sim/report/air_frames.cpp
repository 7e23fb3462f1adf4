/*
 * Picks the frames in the air's log that began before a cut-off time and orders them by their
 * start, as pointers into the log, for the capture writers.
 */
#include "air_frames.h"

#include <algorithm>

namespace report {

std::vector<const sim::Transmission*> frames_started_before(const sim::Air& air, sim::cycles_t end)
{
    std::vector<const sim::Transmission*> frames;
    for (const sim::Transmission& t : air.log()) {
        if (t.start < end) {
            frames.push_back(&t);
        }
    }
    // A stable sort keeps the log's own order among frames that start at the same cycle.
    std::stable_sort(frames.begin(), frames.end(),
                     [](const sim::Transmission* a, const sim::Transmission* b) { return a->start < b->start; });
    return frames;
}

}  // namespace report
