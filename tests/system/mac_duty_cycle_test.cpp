// Duty-cycle waits at the air: scenarios in which every band the device may
// use is still closed when an uplink is due, so the engine must hold the
// frame back. The earliest start each frame is allowed is worked out from
// the air log alone, with the band rules written here: a frame closes its
// band for `cap` times its own air time from its start (0.1 %: 1000, 1 %:
// 100, 10 %: 10), and after a DutyCycleReq every frame also closes the
// whole device for its air time times 2^MaxDCycle. Nothing of the engine's
// own bookkeeping is used.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using sim::Bytes;
using systest::Event;
using systest::RunResult;
using systest::Scenario;

// The device's bands by frequency (bounds included). Frames in one band
// share one clock, whichever channel of the band they use.
struct BandRule {
    const char* name;
    long cap;
};

constexpr BandRule MILLI{"0.1 % band", 1000};
constexpr BandRule CENTI{"1 % band", 100};
constexpr BandRule DECI{"10 % band", 10};

const BandRule& bandOf(uint32_t freqHz)
{
    if (freqHz >= 869400000 && freqHz <= 869650000) {
        return DECI;
    }
    if ((freqHz >= 868000000 && freqHz <= 868600000) || (freqHz >= 869700000 && freqHz <= 870000000)) {
        return CENTI;
    }
    return MILLI;
}

// The engine hands a frame to the radio as soon as its planned start is
// less than 2 ms (64 ticks) away; a frame may therefore go out that much
// before its band opens, never more. The radio's own start after the
// hand-over (its register writes) takes the same time for every frame and
// cancels out between two of them.
constexpr long TX_RAMPUP_TICKS = 64;

// A frame's air time in whole ticks, rounded as the device books it.
long airTicks(const sim::Transmission& t)
{
    return std::lround(double(t.end - t.start) / double(systest::CYCLES_PER_TICK));
}

long startTick(const RunResult& r, const sim::Transmission& t)
{
    return long(r.tick_at(t.start));
}

// A frame, the earliest start the rules allow it, and which rule set it.
struct Earliest {
    sim::Transmission frame;
    long start = 0;
    long allowed = 0;
    std::string limit;  // "" for the first frame of its band, nothing before
};

// The global limit of a DutyCycleReq with MaxDCycle `rate` applies from
// the frame after the one that took the command (`from` on): each frame
// closes the device for its air time times 2^rate.
struct GlobalLimit {
    int rate = 0;
    sim::cycles_t from = sim::NEVER;
};

// The device's data frames after the join (the join accept opens every
// band afresh), each with the earliest start the band rules allow.
std::vector<Earliest> earliestStarts(const RunResult& r, GlobalLimit global)
{
    const auto joined = systest::eventsOf(r, EV_JOINED);
    std::vector<sim::Transmission> frames;
    for (const sim::Transmission& t : systest::dataFrames(r)) {
        if (!joined.empty() && t.start > joined[0]->at) {
            frames.push_back(t);
        }
    }
    std::vector<Earliest> out;
    for (size_t k = 0; k < frames.size(); k++) {
        Earliest e{frames[k], startTick(r, frames[k]), 0, ""};
        const BandRule& band = bandOf(frames[k].freq_hz);
        for (size_t j = k; j-- > 0;) {
            if (&bandOf(frames[j].freq_hz) == &band) {
                e.allowed = startTick(r, frames[j]) + band.cap * airTicks(frames[j]);
                e.limit = band.name;
                break;
            }
        }
        if (global.rate > 0 && k > 0 && frames[k - 1].start > global.from) {
            const long allowed = startTick(r, frames[k - 1]) + (airTicks(frames[k - 1]) << global.rate);
            if (e.limit.empty() || allowed > e.allowed) {
                e.allowed = allowed;
                e.limit = "global duty cycle";
            }
        }
        out.push_back(e);
    }
    return out;
}

// After the join the device sends one unconfirmed report; the network
// answers it with `command` in RX1 and then goes down for an hour, so
// that nothing it might send later (an acknowledgement, an ADR command)
// changes what the device does. From then on the device queues a report
// at every completion, confirmed or not, `reports` in all.
Scenario quietAfterCommand(Bytes command, bool confirmed, int reports, int seconds)
{
    Scenario s;
    s.duration = sim::sec_to_cycles(seconds);
    sim::DownlinkRequest d;
    d.fopts = std::move(command);
    s.downlinks = {d};
    s.network = [](const Event& e, sim::Gateway& gw) {
        if (e.ev == EV_TXCOMPLETE && gw.scenario().outages.empty()) {
            gw.scenario().outages.push_back({e.at, sim::sec_to_cycles(3600)});
        }
    };
    s.on_event = [confirmed, reports, sent = 0](const Event& e) mutable {
        if ((e.ev == EV_JOINED || e.ev == EV_TXCOMPLETE) && sent < reports) {
            Bytes p = systest::REPORT_PAYLOAD;
            KELO_setTxData2(1, p.data(), u1_t(p.size()), confirmed && sent > 0 ? 1 : 0);
            sent++;
        }
    };
    return s;
}

// LinkADRReq: DR0 (SF12), power code 1, channels 0-5, no repetition.
const Bytes TO_SF12 = {0x03, 0x01, 0x3F, 0x00, 0x00};
// DutyCycleReq: MaxDCycle 8, one 256th of the time.
const Bytes DUTY_CYCLE_8 = {0x04, 0x08};

struct WaitCase {
    const char* name;
    Scenario scenario;
    int globalRate;        // the DutyCycleReq's MaxDCycle, 0 without one
    int sf;                // of every frame after the command
    size_t frames;         // at least this many frames checked
    size_t held;           // at least this many of them held back to their limit
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacDutyCycleWait : public ::testing::TestWithParam<WaitCase> {};

// No frame starts before its band (and the global duty cycle) allows,
// to the tick; and the scenario really holds frames back: several start
// right as their limit opens, which only a wait for it explains.
TEST_P(MacDutyCycleWait, NoFrameStartsBeforeItsBandAllows)
{
    const WaitCase& c = GetParam();
    const RunResult r = systest::run(c.scenario);
    ASSERT_EQ(r.error, "") << systest::describe(r);
    ASSERT_EQ(r.downlinks.size(), 1u) << "the command went out\n" << systest::describe(r);

    GlobalLimit global;
    if (c.globalRate > 0) {
        // Taken at the end of its window: the next frame starts the limit.
        global = {c.globalRate, r.downlinks[0].start};
    }
    const std::vector<Earliest> frames = earliestStarts(r, global);
    ASSERT_GE(frames.size(), c.frames) << systest::describe(r);
    size_t held = 0;
    for (size_t k = 0; k < frames.size(); k++) {
        const Earliest& e = frames[k];
        SCOPED_TRACE(testing::Message() << "frame " << k << " at tick " << e.start << " on "
                                        << e.frame.freq_hz / 1e6 << " MHz");
        if (k > 0) {
            EXPECT_EQ(e.frame.sf, c.sf);
        }
        if (e.limit.empty()) {
            continue;
        }
        EXPECT_GE(e.start - e.allowed, -TX_RAMPUP_TICKS) << "before the " << e.limit << " opened at tick " << e.allowed;
        held += e.start - e.allowed <= TX_RAMPUP_TICKS ? 1 : 0;
    }
    EXPECT_GE(held, c.held) << "frames that waited for their limit\n" << systest::describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Mac, MacDutyCycleWait,
    ::testing::Values(
        // Eight transmissions of each of two confirmed uplinks, none of them
        // answered: a retry is due 6 to 8 s after the last, while a 1.2 s
        // frame at SF12 closes even the 10 % band for 12 s.
        WaitCase{"ConfirmedRetriesAtSf12", quietAfterCommand(TO_SF12, true, 3, 200), 0, 12, 17, 8},
        // Unconfirmed data queued at every completion, at SF12: as above,
        // each frame a new uplink.
        WaitCase{"BurstOfDataAtSf12", quietAfterCommand(TO_SF12, false, 30, 200), 0, 12, 15, 10},
        // One 256th of the time for the whole device: a 50 ms frame at SF7
        // closes it for 13 s, while the next report is due after 6 to 8 s.
        WaitCase{"DutyCycleReq", quietAfterCommand(DUTY_CYCLE_8, false, 30, 200), 8, 7, 15, 13}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
