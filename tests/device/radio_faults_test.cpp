// The whole device (its own main, 120-s reports) against a radio that
// misbehaves as real ones do: a chip that stays in receive for good after it
// drops a frame, and spurious pulses on the DIO lines. The device ends its
// receive windows itself and ignores edges that carry no event; it keeps
// reporting. What the network heard and what the chip did are the facts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "air.h"
#include "child_run.h"
#include "mcu.h"
#include "node.h"
#include "stm32f303xc.h"
#include "sx1276.h"

namespace devtest {
namespace {

constexpr sim::cycles_t REPORT_PERIOD = sim::sec_to_cycles(120);

// Reports the network accepted, the end of the run and the chip's own
// rule violations, as facts.
void recordReports(sim::Node& node, sim::RunEnd end, std::vector<Fact>& facts)
{
    facts.push_back({"end", 0, end == sim::RunEnd::TimeUp ? "TimeUp" : "FirmwareStopped"});
    for (const sim::Uplink& u : node.gateway().uplinks()) {
        if (u.port) {
            facts.push_back({"report", u.rx.time, ""});
        }
    }
    for (const sim::Violation& v : node.mcu().violations.kept()) {
        if (v.model == "SX1276") {
            facts.push_back({"violation", v.at, sim::describe(v)});
        }
    }
}

sim::cycles_t longestGap(const std::vector<Fact>& reports, sim::cycles_t end)
{
    sim::cycles_t gap = 0;
    for (std::size_t i = 1; i < reports.size(); i++) {
        gap = std::max(gap, reports[i].at - reports[i - 1].at);
    }
    return reports.empty() ? end : std::max(gap, end - reports.back().at);
}

// ---------------------------------------------------------------------------
// A receiver that never ends its window after a dropped frame.

struct StuckCase {
    const char* name;
    sim::JoinWindow window;
};

class StuckReceiver : public ::testing::TestWithParam<StuckCase> {};

// The network answers the first report with a frame one byte longer than
// the receiver takes (64): the chip locks on it, drops it at its end and,
// stuck, never reports the window's end. The device ends the window itself,
// goes on to RX2 (when it was RX1) and to its next reports.
TEST_P(StuckReceiver, TheDeviceEndsTheWindowAndReportsOn)
{
    const StuckCase c = GetParam();
    const sim::cycles_t duration = sim::sec_to_cycles(400);
    const Outcome o = in_child([&](std::vector<Fact>& facts) {
        sim::Node node(sim::NodeConfig{});
        node.radio().set_after_drop(sim::Sx1276::AfterDrop::Stuck);
        sim::DownlinkRequest tooLong;
        tooLong.window = c.window;
        tooLong.raw = sim::Bytes(65, 0x60);
        node.gateway().queue_downlink(tooLong);
        const sim::RunEnd end = node.run(duration);
        recordReports(node, end, facts);
        for (const sim::DownlinkSent& d : node.gateway().downlinks()) {
            const sim::Transmission& t = node.air().frame(d.frame_id);
            facts.push_back({"downlink", t.start, std::to_string(t.end)});
        }
        for (const sim::Sx1276::RxRecord& w : node.radio().receptions()) {
            if (w.single) {
                facts.push_back({"window", w.start, w.end == sim::NEVER ? "open" : std::to_string(w.end)});
            }
        }
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.texts("end"), std::vector<std::string>{"TimeUp"});
    EXPECT_TRUE(o.of("violation").empty()) << o.of("violation").front().text;

    const auto downlinks = o.of("downlink");
    ASSERT_EQ(downlinks.size(), 1u);
    const sim::cycles_t frameEnd = std::stoull(downlinks[0].text);
    const auto windows = o.of("window");
    // The window the frame came in: the last one opened before its end.
    auto hit = std::find_if(windows.rbegin(), windows.rend(), [&](const Fact& w) { return w.at < frameEnd; });
    ASSERT_NE(hit, windows.rend());
    ASSERT_NE(hit->text, "open") << "the window never ended";
    const sim::cycles_t windowEnd = std::stoull(hit->text);
    EXPECT_GT(windowEnd, frameEnd) << "the chip dropped the frame at its end, and stayed";
    EXPECT_LT(windowEnd, frameEnd + sim::ms_to_cycles(500)) << "ended a little after the longest frame";
    const auto next = hit.base();  // the window after it
    ASSERT_NE(next, windows.end());
    if (c.window == sim::JoinWindow::Rx1) {
        EXPECT_NEAR(double(next->at - hit->at), double(sim::sec_to_cycles(1)), double(sim::ms_to_cycles(60)))
            << "RX2 one second after RX1";
    }
    const auto reports = o.of("report");
    EXPECT_GE(reports.size(), 3u) << "the reports go on";
    EXPECT_LT(longestGap(reports, duration - 1), REPORT_PERIOD + sim::sec_to_cycles(10));
}

INSTANTIATE_TEST_SUITE_P(Windows, StuckReceiver,
                         ::testing::Values(StuckCase{"InRx1", sim::JoinWindow::Rx1},
                                           StuckCase{"InRx2", sim::JoinWindow::Rx2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Spurious pulses on the DIO lines.

// Pulses on a random DIO line: at random times over the whole run, and at
// random moments of each of the device's frames and of the seconds after it
// (the wait for the windows, the windows, the pause after them), which
// random times alone would seldom hit. Each pulse is noted with the chip's
// mode and the moment of the engine's cycle it came in.
class Pulser : public sim::TimedSource, public sim::AirListener {
public:
    Pulser(sim::Node& node, uint64_t seed, std::vector<Fact>& facts)
        : node_(node), rng_(seed), facts_(facts), airNode_(node.air().attach(this))
    {
        node_.mcu().clock.add(*this);
        planAfter(0, sim::sec_to_cycles(60));
    }
    ~Pulser() override
    {
        node_.air().detach(airNode_);
        node_.mcu().clock.remove(*this);
    }

    void on_event(sim::cycles_t now) override
    {
        while (!due_.empty() && *due_.begin() <= now) {
            due_.erase(due_.begin());
            pulse(now);
        }
        if (now >= nextRandom_) {
            planAfter(now, sim::sec_to_cycles(60));
        }
        reschedule();
    }

    void frame_started(const sim::Transmission& t) override
    {
        if (t.source == node_.device_node()) {
            add(t.start + uniform(t.end - t.start));
        }
    }

    void frame_ended(const sim::Transmission& t) override
    {
        if (t.source != node_.device_node()) {
            return;
        }
        lastEnd_ = t.end;
        const sim::cycles_t s = sim::sec_to_cycles(1);
        add(t.end + uniform(s));                                      // waiting for RX1
        add(t.end + s + uniform(sim::ms_to_cycles(8)));               // RX1 at SF7
        add(t.end + s + uniform(s));                                  // between the windows
        add(t.end + 2 * s + sim::ms_to_cycles(49) + uniform(sim::ms_to_cycles(160)));  // RX2 at SF12
        add(t.end + 2 * s + uniform(5 * s));                          // the pause after RX2
    }

private:
    sim::cycles_t uniform(sim::cycles_t span) { return std::uniform_int_distribution<sim::cycles_t>(0, span)(rng_); }

    void planAfter(sim::cycles_t now, sim::cycles_t mean)
    {
        nextRandom_ = now + sim::cycles_t(std::exponential_distribution<double>(1.0 / double(mean))(rng_)) + 1;
        add(nextRandom_);
    }

    void add(sim::cycles_t at)
    {
        due_.insert(std::max(at, node_.mcu().clock.now()));
        reschedule();
    }

    void reschedule() { node_.mcu().clock.schedule(*this, due_.empty() ? sim::NEVER : *due_.begin()); }

    void pulse(sim::cycles_t now)
    {
        const int dio = int(uniform(2));
        facts_.push_back({"pulse", now, std::to_string(dio) + " " + phase(now)});
        node_.radio().pulse_dio(dio);
    }

    std::string phase(sim::cycles_t now) const
    {
        switch (node_.radio().mode()) {
        case sim::sx1276::MODE_TX:
            return "transmitting";
        case sim::sx1276::MODE_RX_SINGLE:
            return "in a window";
        case sim::sx1276::MODE_SLEEP:
            break;
        default:
            return "other";
        }
        const sim::cycles_t since = now - lastEnd_;
        if (lastEnd_ == 0 || since >= sim::sec_to_cycles(10)) {
            return "idle";
        }
        return since < sim::ms_to_cycles(2200) ? "waiting for a window" : "after the windows";
    }

    sim::Node& node_;
    std::mt19937_64 rng_;
    std::vector<Fact>& facts_;
    int airNode_;
    std::multiset<sim::cycles_t> due_;
    sim::cycles_t nextRandom_ = 0;
    sim::cycles_t lastEnd_ = 0;
};

// Ends the run when the time base's overflow interrupt, due every 2.048 s,
// has not run for 5 s: the lock has been held all that time (a wait that
// never ends, or the fatal stop), and the run would spin to its end.
class LockWatch : public sim::TimedSource {
public:
    LockWatch(sim::Mcu& mcu, std::vector<Fact>& facts) : mcu_(mcu), facts_(facts)
    {
        mcu_.clock.add(*this);
        mcu_.clock.schedule(*this, mcu_.clock.now() + PERIOD);
    }
    ~LockWatch() override { mcu_.clock.remove(*this); }

    void on_event(sim::cycles_t now) override
    {
        const uint64_t runs = mcu_.cpu.handler_runs(sim::EXC_IRQ0 + TIM4_IRQn);
        if (runs == runs_) {
            facts_.push_back({"masked", now, "no time-base interrupt for 5 s"});
            throw sim::Stop{now};
        }
        runs_ = runs;
        mcu_.clock.schedule(*this, now + PERIOD);
    }

private:
    static constexpr sim::cycles_t PERIOD = sim::sec_to_cycles(5);

    sim::Mcu& mcu_;
    std::vector<Fact>& facts_;
    uint64_t runs_ = 0;
};

// A day of reports with some 5 000 pulses: the device reports at its rhythm
// all day and never stops. Old faults: an edge with no event ended a
// transmission early, or ran the engine's next step early, whose receive
// start then waited seconds under the lock and never ended.
TEST(SpuriousDioPulses, ADayOfThemInEveryStateAndTheDeviceReportsOn)
{
    const sim::cycles_t day = sim::sec_to_cycles(24 * 3600);
    const Outcome o = in_child([&](std::vector<Fact>& facts) {
        sim::Node node(sim::NodeConfig{});
        const Pulser pulser(node, 11, facts);
        const LockWatch watch(node.mcu(), facts);
        const sim::RunEnd end = node.run(day);
        recordReports(node, end, facts);
    });
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.texts("end"), std::vector<std::string>{"TimeUp"});
    EXPECT_TRUE(o.of("masked").empty()) << "at " << double(o.of("masked").front().at) / double(sim::CPU_HZ) << " s";
    EXPECT_TRUE(o.of("violation").empty()) << o.of("violation").front().text;

    // Every line pulsed in every state.
    std::map<std::string, std::set<char>> linesByPhase;
    for (const Fact& p : o.of("pulse")) {
        linesByPhase[p.text.substr(2)].insert(p.text[0]);
    }
    for (const char* phase :
         {"idle", "transmitting", "waiting for a window", "in a window", "after the windows"}) {
        EXPECT_EQ(linesByPhase[phase].size(), 3u) << "DIO lines pulsed " << phase;
    }
    const auto reports = o.of("report");
    ASSERT_FALSE(reports.empty());
    const double expected = double(day - reports.front().at) / double(REPORT_PERIOD) + 1;
    // Each report comes 120 s and its cycle's fraction of a second after the
    // last.
    EXPECT_GE(double(reports.size()), 0.99 * expected) << o.of("pulse").size() << " pulses";
    EXPECT_LT(longestGap(reports, day - 1), REPORT_PERIOD + sim::sec_to_cycles(5));
}

}  // namespace
}  // namespace devtest
