// Class B on the air, with the gateway sending beacons: finding the beacon
// by a scan or from the network's BeaconTimingAns, tracking it (window
// timing, drift), uplinks kept clear of it, and a downlink in a ping slot.
// Nothing the application calls starts Class B; the test applications use
// the engine's internal operations for that.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using systest::Event;
using systest::RunResult;
using systest::Scenario;
using systest::eventsOf;

constexpr ostime_t INTV = 4096000;
constexpr sim::cycles_t TICK = systest::CYCLES_PER_TICK;

osjob_t appJob;

// After the join has finished (not inside its event), so that the scan
// does not start in the middle of the join's completion.
void scanSoon()
{
    os_setCallback(&appJob, [](xref2osjob_t) { startScan(); });
}

void report()
{
    u1_t p[2] = {0xCA, 0xFE};
    KELO_setTxData2(1, p, sizeof p, 0);
}

Scenario withBeacons(int seconds)
{
    Scenario s;
    s.duration = sim::sec_to_cycles(seconds);
    s.gateway.beacons.enabled = true;
    return s;
}

// Scans at the join; after the beacon is found, reports at every completion
// up to `reports` times.
Scenario scanningDevice(int seconds, int reports = 0)
{
    Scenario s = withBeacons(seconds);
    s.on_event = [reports, sent = 0](const Event& e) mutable {
        if (e.ev == EV_JOINED) {
            scanSoon();
        } else if ((e.ev == EV_BEACON_FOUND || e.ev == EV_TXCOMPLETE) && sent < reports) {
            report();
            sent++;
        }
    };
    return s;
}

std::vector<sim::Transmission> beaconsSent(const RunResult& r)
{
    std::vector<sim::Transmission> out;
    for (const sim::Transmission& t : r.air) {
        if (t.source == r.gateway_node && t.implicit_header) {
            out.push_back(t);
        }
    }
    return out;
}

// The chip tunes in steps of 61 Hz.
bool onBeaconChannel(const sim::Sx1276::RxRecord& x)
{
    return x.freq_hz > 869525000 - 100 && x.freq_hz < 869525000 + 100;
}

// Receptions with plain I/Q on the beacon channel: the scan's (continuous)
// and the tracking windows (single).
std::vector<sim::Sx1276::RxRecord> beaconListening(const RunResult& r, bool single)
{
    std::vector<sim::Sx1276::RxRecord> out;
    for (const sim::Sx1276::RxRecord& x : r.receptions) {
        if (x.single == single && !x.iq_inverted && x.sf == 9 && onBeaconChannel(x)) {
            out.push_back(x);
        }
    }
    return out;
}

bool carriesCommand(const sim::Uplink& u, uint8_t cid)
{
    return std::any_of(u.answers.begin(), u.answers.end(), [cid](const sim::MacCommand& c) { return c.cid == cid; });
}

int beaconIndex(const Event& e)
{
    return int((e.kelo.bcninfo.time - sim::BeaconScenario{}.first_time) / sim::BEACON_PERIOD_S);
}

struct DriftCase {
    std::string name;
    double ppm;   // the gateway's clock
    s2_t drift;   // the device's estimate, ticks per interval
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class MacClassBScan : public ::testing::TestWithParam<DriftCase> {};

}  // namespace

// The scan hears the first beacon; the window for the next opens 198 ticks
// before it with 11 symbols (13 ms either way), and the beacon after that
// gives the drift.
TEST_P(MacClassBScan, FindsOurBeaconAndTracksIt)
{
    const DriftCase c = GetParam();
    Scenario s = scanningDevice(128 * 3 + 10);
    s.gateway.beacons.drift_ppm = c.ppm;
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const auto found = eventsOf(r, EV_BEACON_FOUND);
    const auto tracked = eventsOf(r, EV_BEACON_TRACKED);
    ASSERT_EQ(found.size(), 1u) << systest::describe(r);
    ASSERT_EQ(tracked.size(), 2u) << systest::describe(r);
    EXPECT_TRUE(eventsOf(r, EV_BEACON_MISSED).empty());
    const kelo_t& k = found[0]->kelo;
    EXPECT_EQ(k.opmode & (OP_SCAN | OP_TRACK), OP_TRACK);
    EXPECT_EQ(k.bcnRxsyms, 11);
    EXPECT_EQ(k.bcnRxtime, k.bcninfo.txtime + INTV - 198);
    EXPECT_EQ(k.noRXIQinversion, 0) << "only while the receiver starts";

    ASSERT_FALSE(beaconListening(r, false).empty()) << "the scan listens with plain I/Q";
    const auto beacons = beaconsSent(r);
    const auto windows = beaconListening(r, true);
    ASSERT_GE(beacons.size(), 3u);
    ASSERT_GE(windows.size(), 2u) << systest::describe(r);
    EXPECT_EQ(windows[0].timeout_symbols, 11);
    EXPECT_TRUE(windows[0].received);
    EXPECT_NEAR(r.tick_at(windows[0].start), k.bcnRxtime, 1);
    // Planned 198 ticks before the predicted start; the prediction carries
    // the driver's dating of a reception (about 3 ms before its end) and the
    // gateway's lateness.
    const double early = double(beacons[1].start - windows[0].start) / double(TICK);
    EXPECT_NEAR(early, 198 - c.drift, 110);

    EXPECT_NEAR(tracked[0]->kelo.drift, c.drift, 1);
    EXPECT_NEAR(tracked[1]->kelo.drift, c.drift, 1);
}

INSTANTIATE_TEST_SUITE_P(Mac, MacClassBScan,
                         ::testing::Values(DriftCase{"ExactPeriods", 0.0, 0},
                                           // 10 ticks of 4 096 000 per interval.
                                           DriftCase{"TenTicksLate", -10.0 / 4.096, -10}),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

// Another network's beacon is heard and ignored: the scan listens on to its
// deadline, 129 s after it began, and ends there.
TEST(MacClassB, ScanHearingOnlyAForeignBeaconTimesOut)
{
    Scenario s = scanningDevice(150);
    s.gateway.beacons.foreign_rate = 1.0;
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    EXPECT_TRUE(eventsOf(r, EV_BEACON_FOUND).empty());
    const auto timeout = eventsOf(r, EV_SCAN_TIMEOUT);
    ASSERT_EQ(timeout.size(), 1u) << systest::describe(r);
    const auto scan = beaconListening(r, false);
    ASSERT_GE(scan.size(), 2u) << "listening again after the foreign beacon";
    EXPECT_TRUE(scan[0].received);
    // The deadline is set as the receiver is being set up, a few ticks
    // before it listens.
    const ostime_t deadline = timeout[0]->kelo.bcninfo.txtime;
    EXPECT_NEAR(os_timeDiff(timeout[0]->tick, deadline), 0, 2);
    EXPECT_NEAR(os_timeDiff(deadline, r.tick_at(scan[0].start)), 4128000, 20);
    EXPECT_EQ(timeout[0]->kelo.opmode & (OP_SCAN | OP_TRACK), 0);
}

// While tracking, an uplink whose receive windows would reach the beacon
// waits until the beacon's reserved period is over.
TEST(MacClassB, UplinksKeepClearOfTheBeacon)
{
    const RunResult r = systest::run(scanningDevice(128 * 3 + 10, 40));
    ASSERT_EQ(r.error, "") << systest::describe(r);
    ASSERT_EQ(eventsOf(r, EV_BEACON_TRACKED).size(), 2u) << systest::describe(r);

    const auto frames = systest::dataFrames(r);
    ASSERT_GE(frames.size(), 20u) << systest::describe(r);
    // The first beacon is the scan's: the device was not tracking before it.
    const auto beacons = beaconsSent(r);
    ASSERT_EQ(beacons.size(), 3u);
    for (const sim::Transmission& b : std::vector<sim::Transmission>(beacons.begin() + 1, beacons.end())) {
        for (const sim::Transmission& f : frames) {
            EXPECT_FALSE(f.start > b.start - sim::ms_to_cycles(5900) && f.start < b.start + sim::ms_to_cycles(2120))
                << "uplink at " << f.start << " beside the beacon at " << b.start;
        }
    }
}

// Data queued while a beacon window listens waits for the window to close.
TEST(MacClassB, DataQueuedDuringABeaconWindowGoesAfterIt)
{
    Scenario s = withBeacons(128 * 2 + 10);
    s.on_event = [](const Event& e) {
        if (e.ev == EV_JOINED) {
            scanSoon();
        } else if (e.ev == EV_BEACON_FOUND) {
            os_setTimedCallback(&appJob, e.kelo.bcnRxtime + 10, [](xref2osjob_t) { report(); });
        }
    };
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(eventsOf(r, EV_BEACON_TRACKED).size(), 1u) << systest::describe(r);
    const auto frames = systest::dataFrames(r);
    const auto beacons = beaconsSent(r);
    ASSERT_EQ(frames.size(), 1u) << systest::describe(r);
    ASSERT_GE(beacons.size(), 2u);
    EXPECT_GE(frames[0].start, beacons[1].end);
}

// The uplinks ask for the beacon timing while requests remain. Unanswered,
// the device scans when they are used up; answered, tracking starts from the
// announcement and the next beacon is heard.
TEST(MacClassB, BeaconTimingRequestsUntilUsedUpThenScan)
{
    Scenario s = withBeacons(140);
    s.gateway.answer_beacon_timing = false;
    s.on_event = [sent = 0](const Event& e) mutable {
        if (e.ev == EV_JOINED) {
            startBeaconAcquisition(2);
        }
        if ((e.ev == EV_JOINED || e.ev == EV_TXCOMPLETE || e.ev == EV_BEACON_FOUND) && sent < 3) {
            report();
            sent++;
        }
    };
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.uplinks.size(), 3u) << systest::describe(r);
    EXPECT_TRUE(carriesCommand(r.uplinks[0], sim::CID_BEACON_TIMING));
    EXPECT_TRUE(carriesCommand(r.uplinks[1], sim::CID_BEACON_TIMING));
    EXPECT_FALSE(carriesCommand(r.uplinks[2], sim::CID_BEACON_TIMING));
    ASSERT_EQ(eventsOf(r, EV_BEACON_FOUND).size(), 1u) << "found by the scan";
    EXPECT_FALSE(beaconListening(r, false).empty());
}

TEST(MacClassB, BeaconTimingAnswerStartsTracking)
{
    Scenario s = withBeacons(140);
    s.on_event = [](const Event& e) {
        if (e.ev == EV_JOINED) {
            startBeaconAcquisition(3);
            report();
        }
    };
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.uplinks.size(), 1u) << systest::describe(r);
    EXPECT_TRUE(carriesCommand(r.uplinks[0], sim::CID_BEACON_TIMING));
    ASSERT_EQ(r.downlinks.size(), 1u);
    EXPECT_EQ(r.downlinks[0].request.fopts.at(0), sim::CID_BEACON_TIMING);

    const auto kinds = r.event_kinds();
    const auto done = std::find(kinds.begin(), kinds.end(), EV_TXCOMPLETE);
    ASSERT_NE(done, kinds.end());
    ASSERT_NE(done + 1, kinds.end());
    EXPECT_EQ(*(done + 1), EV_BEACON_FOUND) << systest::describe(r);
    const auto found = eventsOf(r, EV_BEACON_FOUND);
    EXPECT_EQ(found[0]->kelo.bcninfoTries, 0);
    EXPECT_TRUE(found[0]->kelo.opmode & OP_TRACK);
    EXPECT_TRUE(beaconListening(r, false).empty()) << "no scan";

    const auto windows = beaconListening(r, true);
    ASSERT_EQ(windows.size(), 1u) << systest::describe(r);
    EXPECT_EQ(windows[0].timeout_symbols, 19) << "30 ms either way";
    EXPECT_TRUE(windows[0].received);
    EXPECT_EQ(eventsOf(r, EV_BEACON_TRACKED).size(), 1u);
}

// A pingable tracking device hears a downlink the network sends in one of
// its ping slots, as a reception of its own; one it must refuse (a bad MIC)
// raises no event.
constexpr int EXP = 5;

systest::RunResult pingSlotRun(bool badMic)
{
    Scenario s = scanningDevice(128 + 45);
    s.on_event = [](const Event& e) {
        if (e.ev == EV_JOINED) {
            scanSoon();
        } else if (e.ev == EV_BEACON_FOUND) {
            startPinging(EXP);
            report();
        }
    };
    s.network = [sent = false, badMic](const Event& e, sim::Gateway& g) mutable {
        if (sent || e.ev != EV_TXCOMPLETE || (e.kelo.opmode & OP_PINGINI) == 0) {
            return;
        }
        sim::DownlinkRequest d;
        d.port = 3;
        d.payload = {0x50, 0x49, 0x4E, 0x47};
        d.bad_mic = badMic;
        for (int slot = 0; slot < 4 && !sent; slot++) {
            sent = g.send_in_ping_slot(d, beaconIndex(e), EXP, slot);
        }
    };
    return systest::run(s);
}

TEST(MacClassB, DownlinkInAPingSlotArrives)
{
    const RunResult r = pingSlotRun(false);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.downlinks.size(), 1u) << systest::describe(r);
    EXPECT_EQ(r.downlinks[0].window, sim::JoinWindow::None);
    const auto rx = eventsOf(r, EV_RXCOMPLETE);
    ASSERT_EQ(rx.size(), 1u) << systest::describe(r);
    const kelo_t& k = rx[0]->kelo;
    EXPECT_EQ(k.txrxFlags, TXRX_PING | TXRX_PORT);
    ASSERT_EQ(k.dataLen, 4);
    EXPECT_EQ(std::vector<u1_t>(k.frame + k.dataBeg, k.frame + k.dataBeg + 4),
              (std::vector<u1_t>{0x50, 0x49, 0x4E, 0x47}));

    const sim::cycles_t sent = r.downlinks[0].start;
    const auto slotWindow =
        std::find_if(r.receptions.begin(), r.receptions.end(), [sent](const sim::Sx1276::RxRecord& x) {
            return x.single && x.received && x.iq_inverted && x.sf == 9 && x.start > sent - sim::ms_to_cycles(100);
        });
    ASSERT_NE(slotWindow, r.receptions.end()) << "heard with inverted I/Q at SF9";
    EXPECT_TRUE(onBeaconChannel(*slotWindow)) << "the ping channel is the beacon's";
}

TEST(MacClassB, RefusedDownlinkInAPingSlotRaisesNoEvent)
{
    const RunResult r = pingSlotRun(true);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.downlinks.size(), 1u) << systest::describe(r);
    EXPECT_TRUE(eventsOf(r, EV_RXCOMPLETE).empty()) << systest::describe(r);
    EXPECT_FALSE(eventsOf(r, EV_TXCOMPLETE).empty()) << "the device carries on";
}
