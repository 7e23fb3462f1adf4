// The power profile as a picture, what a power analyser on the supply would
// show, drawn from the simulator's record:
//   - the totals: average current, charge per day, battery life;
//   - one report cycle whole, the current with what the node did marked on
//     it, the radio's and the core's states in lanes under it;
//   - the busy part of that cycle, with each mark named;
//   - the transmission and the two receive windows at full resolution;
//   - the whole run as charge per minute or hour, stacked by consumer.
#pragma once

#include <string>
#include <vector>

#include "power_buckets.h"
#include "power_cycles.h"
#include "raster.h"

namespace report {

inline constexpr int PROFILE_WIDTH = 1200;
inline constexpr int PROFILE_HEIGHT = 1000;

// A transmission or a receive window of the cycle, named for its label
// ("TX 14 dBm SF7 BW125 (DR5)", "RX1 ...").
struct RadioEvent {
    bool tx = false;
    sim::cycles_t start = 0;
    sim::cycles_t end = 0;
    std::string label;
};

struct ProfileTotals {
    std::string run;                 // what was run: network, seed, length
    double charge_mah = 0;
    double charge_mah_per_day = 0;
    double average_ma = 0;
    double battery_mah = 0;
    double battery_days = 0;
};

struct ProfileInput {
    const PowerCycle& cycle;
    const PowerBuckets& buckets;
    // The transmission first, then the windows after it, in time order.
    std::vector<RadioEvent> events;
    ProfileTotals totals;
};

Raster draw_power_profile(const ProfileInput& in);

bool write_power_profile(const std::string& path, const ProfileInput& in, std::string& err);

}  // namespace report
