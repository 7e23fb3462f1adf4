// The harness itself: a run boots the firmware and comes back with its
// records, and a run that ends early says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <string>

#include "hal.h"
#include "harness.h"

namespace {

using systest::describe;

TEST(Harness, BootsTheFirmwareWhichStartsJoining)
{
    systest::Scenario s;
    s.duration = sim::sec_to_cycles(20);
    const systest::RunResult r = systest::run(s);

    ASSERT_EQ(r.error, "") << describe(r);
    const std::vector<sim::Transmission> sent = r.device_frames();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const sim::Transmission& t) {
        return t.payload.size() == sim::JOIN_REQUEST_LEN;
    })) << describe(r);
    ASSERT_FALSE(r.events.empty()) << describe(r);
    EXPECT_EQ(r.events.front().ev, EV_JOINING) << describe(r);
    // The time base found by the harness is the firmware's: the tick read
    // in onEvent is the one shown at that cycle, or the next if the read
    // crossed an edge.
    const systest::Event& first = r.events.front();
    EXPECT_LE(uint32_t(first.tick - r.tick_at(first.at)), 1u) << describe(r);
}

TEST(Harness, SaysWhatEndedARunEarly)
{
    struct Case {
        const char* what;
        std::function<void()> start;
        const char* error_has;
    };
    const Case cases[] = {
        {"fatal stop", [] { hal_failed(); }, "stopped for good"},
        {"killed", [] { std::raise(SIGKILL); }, "signal 9"},
        {"exception", [] { throw std::runtime_error("no radio"); }, "no radio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        systest::Scenario s;
        s.duration = sim::sec_to_cycles(10);
        s.start = c.start;
        const systest::RunResult r = systest::run(s);
        EXPECT_NE(r.error.find(c.error_has), std::string::npos) << describe(r);
    }
}

} // namespace
