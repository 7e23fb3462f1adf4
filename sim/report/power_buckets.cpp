/*
 * Accumulates the run's charge, by consumer, into fixed-length time buckets. add splits each
 * segment across the buckets it spans in proportion to the time it spends in each.
 */
#include "power_buckets.h"

#include <algorithm>

namespace report {

// Members initialise in declaration order, so length_ is set before the bucket count divides by
// it. The count rounds up and is at least 1; for example, a 90 s run gets two 60 s buckets.
PowerBuckets::PowerBuckets(sim::cycles_t run_length)
    : run_(run_length),
      length_(run_length <= MINUTES_UP_TO ? sim::sec_to_cycles(60) : sim::sec_to_cycles(3600)),
      buckets_(std::max<sim::cycles_t>(1, (run_length + length_ - 1) / length_))
{
}

void PowerBuckets::add(const PowerSegment& s)
{
    if (s.end <= s.start) {
        return;
    }
    const std::array<double, CONSUMERS> q = charge_mas(s);
    const double whole = double(s.end - s.start);
    for (sim::cycles_t from = s.start; from < s.end;) {
        const std::size_t b = std::min<std::size_t>(from / length_, buckets_.size() - 1);
        // The last bucket takes whatever runs past the planned end.
        const sim::cycles_t to = b + 1 == buckets_.size() ? s.end : std::min(s.end, (b + 1) * length_);
        const double share = double(to - from) / whole;
        for (std::size_t c = 0; c < CONSUMERS; ++c) {
            buckets_[b][c] += q[c] * share;
        }
        from = to;
    }
}

double PowerBuckets::total_mas() const
{
    double sum = 0;
    for (const auto& b : buckets_) {
        for (double q : b) {
            sum += q;
        }
    }
    return sum;
}

}  // namespace report
