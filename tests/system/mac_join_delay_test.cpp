// The join loop's random delays over many attempts and seeds, against the
// ranges the design gives: the first request 0 to 8 s after the start, and
// each later one 3 s plus 0 to (255 >> DR) s after the 0.1 % band reopens,
// DR being the rate of that request (SF12 DR0: 255 s, SF7 DR5: 7 s). Only
// the radio's noise seed changes from run to run, and with it every random
// draw of the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using systest::Event;
using systest::RunResult;
using systest::Scenario;

// Air time the device books for a 23-byte request, SF12..SF7, in ticks
// (worked by hand from the LoRa air-time formula: 8 preamble symbols plus
// 4.25, then 8 + ceil((8 x 23 - 4 SF + 28 + 16) / 4 (SF - 2 DE)) x 5
// payload symbols, with the low-data-rate bit DE at SF11 and SF12).
constexpr std::array<ostime_t, 6> JREQ_AIRTIME = {47451, 26347, 11863, 6586, 3621, 1974};

constexpr ostime_t SECOND = 32000;
// The engine starts a request once its planned time is less than 64
// ticks away: it wakes 64 ticks ahead and goes at the next tick.
constexpr ostime_t EARLY = 63;
// Ticks by which an observed random part may miss its range: the tick in
// which the engine's wake-up lands.
constexpr ostime_t TICK_SLACK = 1;

struct Draw {
    ostime_t ticks;  // the random part
    int spanSecs;    // its range, 0 to spanSecs seconds
    std::string what;
};

// The random parts of one run, read from the ticks of the device's
// EV_TXSTART events (one per request).
std::vector<Draw> draws(const RunResult& r)
{
    std::vector<Draw> out;
    const auto joining = systest::eventsOf(r, EV_JOINING);
    const auto starts = systest::eventsOf(r, EV_TXSTART);
    const std::vector<sim::Transmission> requests = r.device_frames();
    if (joining.empty() || starts.empty() || requests.size() < starts.size()) {
        return out;
    }
    out.push_back({os_timeDiff(starts[0]->tick, joining[0]->tick) + EARLY, 8, "first request"});
    for (size_t i = 1; i < starts.size(); i++) {
        const int prevSf = requests[i - 1].sf;
        const int dr = 12 - requests[i].sf;
        const ostime_t reopens = starts[i - 1]->tick + 1000 * JREQ_AIRTIME[size_t(12 - prevSf)];
        out.push_back({os_timeDiff(starts[i]->tick, reopens + 3 * SECOND) + EARLY, 255 >> dr,
                       "request " + std::to_string(i + 1) + " at SF" + std::to_string(requests[i].sf)});
    }
    return out;
}

// A draw as a share of its range: 0 at its start, 1 at its end.
double share(const Draw& d)
{
    return double(d.ticks) / double(d.spanSecs * SECOND);
}

// Sixteen seeds give some 270 draws, at least 16 for each range. The
// bounds below hold for any fair draw but by a chance well under one in a
// thousand; a random part cut short, stretched or left out fails them.
TEST(MacJoinDelay, RandomPartsSpreadOverTheirWholeRange)
{
    std::vector<Draw> all;
    for (uint64_t seed = 1; seed <= 16; seed++) {
        Scenario s;
        s.gateway.join_window = sim::JoinWindow::None;
        s.duration = sim::sec_to_cycles(4 * 3600);
        s.radio_seed = seed;
        const RunResult r = systest::run(s);
        ASSERT_EQ(r.error, "") << systest::describe(r);
        const std::vector<Draw> d = draws(r);
        ASSERT_GE(d.size(), 16u) << "seed " << seed << systest::describe(r);
        all.insert(all.end(), d.begin(), d.end());
    }

    // Each draw within its range, to the tick.
    std::map<int, std::vector<double>> byRange;
    std::set<ostime_t> distinct;
    double sum = 0;
    for (const Draw& d : all) {
        EXPECT_GE(d.ticks, -TICK_SLACK) << d.what;
        EXPECT_LE(d.ticks, d.spanSecs * SECOND + TICK_SLACK) << d.what << ", range " << d.spanSecs << " s";
        byRange[d.spanSecs].push_back(share(d));
        distinct.insert(d.ticks);
        sum += share(d);
    }
    // Every range used from its lower half to its upper half.
    ASSERT_EQ(byRange.size(), 7u) << "8 s for the first request, 7 to 255 s for the others";
    for (const auto& [span, shares] : byRange) {
        EXPECT_GE(shares.size(), 16u) << span << " s";
        EXPECT_LT(*std::min_element(shares.begin(), shares.end()), 0.5) << span << " s";
        EXPECT_GT(*std::max_element(shares.begin(), shares.end()), 0.5) << span << " s";
    }
    // Over all draws: both ends of the range reached, centred, and hardly
    // ever the same value twice.
    std::vector<double> shares;
    for (const Draw& d : all) {
        shares.push_back(share(d));
    }
    EXPECT_LT(*std::min_element(shares.begin(), shares.end()), 0.04);
    EXPECT_GT(*std::max_element(shares.begin(), shares.end()), 0.96);
    EXPECT_NEAR(sum / double(all.size()), 0.5, 0.1);
    EXPECT_GE(double(distinct.size()), 0.95 * double(all.size()));
}

}  // namespace
