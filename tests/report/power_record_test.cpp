// The power profiler's record, fed by hand: how the radio's states and the
// core's sleeps become segments of constant current, which stretch of the
// run is kept as the report cycle, and how the run's charge falls into
// minutes and hours. The currents are those of docs/simulator.md: MCU 30 mA running,
// 8 mA asleep, 2 us of running per SysTick tick inside a sleep; radio
// standby 1.6 mA, RX 11.5 mA, TX 87 mA up to +17 dBm, sleep 0.2 uA.
#include <gtest/gtest.h>

#include <vector>

#include "power_buckets.h"
#include "power_cycles.h"
#include "power_trace.h"

namespace report {
namespace {

using State = sim::Sx1276::State;

constexpr sim::cycles_t ms(uint64_t n)
{
    return sim::ms_to_cycles(n);
}

TEST(PowerTrace, ASleepCutByTheRadioSharesItsSysTickTicksByLength)
{
    std::vector<PowerSegment> out;
    PowerTrace trace(0, [&out](const PowerSegment& s) { out.push_back(s); });
    trace.radio_state(State::Standby, 0, 0);
    trace.cpu_asleep(ms(1));
    trace.radio_state(State::Rx, ms(3), 0);    // the radio changes while the core sleeps
    trace.cpu_awake(ms(11), 10);               // ten ticks in the 10 ms sleep
    trace.finish(ms(12));

    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].start, 0u);
    for (std::size_t i = 1; i < out.size(); ++i) {
        EXPECT_EQ(out[i].start, out[i - 1].end);
    }
    EXPECT_EQ(out[3].end, ms(12));
    // 0-1 ms: running, radio standby: 30 + 1.6 mA.
    EXPECT_NEAR(current_ma(out[0]), 31.6, 1e-9);
    // 1-3 ms: asleep with 2 of the ticks: 8 + 2 x 2 us x 22 mA / 2 ms + 1.6.
    EXPECT_DOUBLE_EQ(out[1].folded_wakeups, 2.0);
    EXPECT_NEAR(current_ma(out[1]), 8 + 0.044 + 1.6, 1e-9);
    // 3-11 ms: asleep with the other 8, radio receiving: 8 + 0.044 + 11.5.
    EXPECT_DOUBLE_EQ(out[2].folded_wakeups, 8.0);
    EXPECT_NEAR(current_ma(out[2]), 8 + 0.044 + 11.5, 1e-9);
    // 11-12 ms: awake again, still receiving.
    EXPECT_NEAR(current_ma(out[3]), 30 + 11.5, 1e-9);
}

// A node asleep but for a 50 ms transmission every 120 s, fed in 700 ms
// steps, with a console line now and then.
struct Timeline {
    PowerCycles cycles{0};
    sim::cycles_t now = 0;

    void sleep_until(sim::cycles_t t)
    {
        while (now < t) {
            const sim::cycles_t end = std::min(t, now + ms(700));
            cycles.add({now, end, true, double(end - now) / double(ms(1)), State::Sleep, 0});
            now = end;
        }
    }
    void transmit()
    {
        cycles.add({now, now + ms(50), false, 0, State::Tx, 14});
        now += ms(50);
    }
    void receive(sim::cycles_t length)
    {
        cycles.add({now, now + length, false, 0, State::Rx, 0});
        now += length;
    }
};

TEST(PowerCycles, TheLastWholeCycleIsKeptFromASecondBeforeItsTransmission)
{
    Timeline t;
    for (const uint64_t tx_s : {10, 130, 250}) {
        t.sleep_until(sim::sec_to_cycles(tx_s));
        t.transmit();
        t.cycles.mark({t.now, PowerMarker::Kind::Console, "sent " + std::to_string(tx_s)});
    }
    t.sleep_until(sim::sec_to_cycles(300));

    const PowerCycle& c = t.cycles.chosen();
    EXPECT_TRUE(c.complete);
    EXPECT_EQ(c.start, sim::sec_to_cycles(129));
    EXPECT_EQ(c.end, sim::sec_to_cycles(249));
    ASSERT_FALSE(c.segments.empty());
    EXPECT_EQ(c.segments.front().start, c.start);
    EXPECT_EQ(c.segments.back().end, c.end);
    double ticks = 0;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(c.segments[i].start, c.segments[i - 1].end);
        }
        ticks += c.segments[i].folded_wakeups;
    }
    // One tick a millisecond of sleep, also in the pieces cut at the ends:
    // 120 s less the 50 ms transmission.
    EXPECT_NEAR(ticks, 119950, 1e-6);
    ASSERT_EQ(c.markers.size(), 1u);
    EXPECT_EQ(c.markers[0].text, "sent 130");
}

TEST(PowerCycles, AWindowClosingWithinASecondOfTheNextTransmissionStaysInItsCycle)
{
    // A join request at 10 s, its accept in RX1 at 15 s, the first report
    // 0.35 s after the window, the next report 120 s later.
    Timeline t;
    t.sleep_until(sim::sec_to_cycles(10));
    t.transmit();
    t.sleep_until(sim::sec_to_cycles(15));
    t.receive(ms(50));
    const sim::cycles_t window_end = t.now;
    t.sleep_until(window_end + ms(350));
    t.transmit();
    t.sleep_until(sim::sec_to_cycles(135));
    t.transmit();

    const PowerCycle& c = t.cycles.chosen();
    EXPECT_TRUE(c.complete);
    EXPECT_EQ(c.start, window_end);
    EXPECT_EQ(c.end, sim::sec_to_cycles(134));
    EXPECT_EQ(c.segments.front().radio, State::Sleep);
}

TEST(PowerCycles, WithoutATransmissionTheRecordKeepsABoundedTail)
{
    Timeline t;
    t.sleep_until(ms(700) * (2 * PowerCycles::MAX_SEGMENTS + 1));
    const PowerCycle& c = t.cycles.chosen();
    EXPECT_FALSE(c.complete);
    EXPECT_TRUE(c.cut_short);
    EXPECT_LE(c.segments.size(), PowerCycles::MAX_SEGMENTS);
    EXPECT_EQ(c.segments.back().end, t.now);
    EXPECT_EQ(c.start, c.segments.front().start);
}

TEST(PowerBuckets, RunsUpTo12HoursGoPerMinuteLongerOnesPerHour)
{
    struct Case {
        const char* name;
        sim::cycles_t run;
        sim::cycles_t bucket;
        std::size_t count;
    };
    const Case cases[] = {
        {"ten minutes", sim::sec_to_cycles(600), sim::sec_to_cycles(60), 10},
        {"ninety seconds", sim::sec_to_cycles(90), sim::sec_to_cycles(60), 2},
        {"twelve hours", sim::sec_to_cycles(12 * 3600), sim::sec_to_cycles(60), 720},
        {"thirteen hours", sim::sec_to_cycles(13 * 3600), sim::sec_to_cycles(3600), 13},
        {"thirty days", sim::sec_to_cycles(30 * 86400), sim::sec_to_cycles(3600), 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PowerBuckets b(c.run);
        EXPECT_EQ(b.bucket_length(), c.bucket);
        EXPECT_EQ(b.buckets().size(), c.count);
    }
}

TEST(PowerBuckets, ChargeFallsIntoTheMinutesItWasDrawnIn)
{
    PowerBuckets b(sim::sec_to_cycles(600));
    // From 30 s to 120 s the core runs (30 mA) and the radio receives
    // (11.5 mA): 30 s of it in the first minute, 60 s in the second.
    b.add({sim::sec_to_cycles(30), sim::sec_to_cycles(120), false, 0, State::Rx, 0});
    const auto& q = b.buckets();
    const auto awake = static_cast<std::size_t>(Consumer::McuAwake);
    const auto rx = static_cast<std::size_t>(Consumer::RadioRx);
    EXPECT_NEAR(q[0][awake], 30 * 30.0, 1e-9);
    EXPECT_NEAR(q[0][rx], 30 * 11.5, 1e-9);
    EXPECT_NEAR(q[1][awake], 60 * 30.0, 1e-9);
    EXPECT_NEAR(q[1][rx], 60 * 11.5, 1e-9);
    EXPECT_NEAR(b.total_mas(), 90 * 41.5, 1e-9);
}

}  // namespace
}  // namespace report
