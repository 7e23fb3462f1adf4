// The whole run as charge per hour, or per minute when the run is short,
// by consumer: a few numbers per bucket however long the run is.
#pragma once

#include <array>
#include <vector>

#include "power_segment.h"

namespace report {

class PowerBuckets {
public:
    // Runs up to this long are shown per minute, longer ones per hour.
    static constexpr sim::cycles_t MINUTES_UP_TO = sim::sec_to_cycles(12 * 3600);

    // Buckets for a run from 0 to `run_length`.
    explicit PowerBuckets(sim::cycles_t run_length);

    // Spreads the segment's charge over the buckets it covers.
    void add(const PowerSegment& s);

    sim::cycles_t bucket_length() const { return length_; }
    sim::cycles_t run_length() const { return run_; }
    // Charge of each consumer per bucket, mA·s; the last bucket may be short.
    const std::vector<std::array<double, CONSUMERS>>& buckets() const { return buckets_; }
    // Everything added, mA·s.
    double total_mas() const;

private:
    sim::cycles_t run_;
    sim::cycles_t length_;
    std::vector<std::array<double, CONSUMERS>> buckets_;
};

}  // namespace report
