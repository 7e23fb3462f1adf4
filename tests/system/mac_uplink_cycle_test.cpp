// Data uplinks after the join, against the simulated network: the frames
// the network verifies and decrypts with its own crypto, the counter, and
// the receive windows the device opens after each uplink, to the tick.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using systest::Event;
using systest::RunResult;
using systest::Scenario;
using systest::eventsOf;
using systest::reportingDevice;

TEST(MacUplinkCycle, NetworkVerifiesAndDecryptsEachUplink)
{
    const RunResult r = systest::run(reportingDevice(60));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 3u) << systest::describe(r);
    for (const sim::DataFrameSeen& f : r.data_frames) {
        EXPECT_EQ(f.status, sim::UplinkStatus::Accepted) << sim::to_string(f.status);
    }
    for (size_t i = 0; i < r.uplinks.size(); i++) {
        const sim::Uplink& u = r.uplinks[i];
        EXPECT_EQ(u.fcnt, i);
        EXPECT_FALSE(u.confirmed);
        EXPECT_EQ(u.port, uint8_t{1});
        EXPECT_EQ(u.payload, systest::REPORT_PAYLOAD);
        EXPECT_TRUE(u.fopts.empty());
    }
    const std::vector<sim::Transmission> frames = r.device_frames();
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(frames[1].payload.size(), 15u) << "header 8, port 1, payload 2, MIC 4";

    // Queued from the EV_JOINED handler, sent by the engine run right after.
    const auto joined = eventsOf(r, EV_JOINED);
    const auto starts = eventsOf(r, EV_TXSTART);
    ASSERT_EQ(joined.size(), 1u);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1]->tick, joined[0]->tick);

    for (const Event* done : eventsOf(r, EV_TXCOMPLETE)) {
        EXPECT_EQ(done->kelo.txrxFlags, TXRX_NOPORT);
        EXPECT_EQ(done->kelo.dataLen, 0);
    }
}

// Every uplink ends at tick T (the driver's txend). With nothing received,
// RX1 opens at T + 1 s + 3 half-symbols of SF7 on the uplink's channel, RX2
// at T + 2 s + 3 half-symbols of SF12 on 869.525 MHz, and the cycle
// completes 3 to 5 s after RX2 ends.
TEST(MacUplinkCycle, WindowsOpenAtTheirTicks)
{
    const RunResult r = systest::run(reportingDevice(60));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const auto completions = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(completions.size(), 2u) << systest::describe(r);
    const std::vector<sim::Transmission> frames = r.device_frames();
    for (const Event* done : completions) {
        const ostime_t txend = done->kelo.txend;
        // The windows of this uplink: the two receptions after its end.
        std::vector<sim::Sx1276::RxRecord> windows;
        for (const auto& rx : r.windows()) {
            if (rx.start > r.cycle_of_tick(txend) && rx.start < done->at) {
                windows.push_back(rx);
            }
        }
        ASSERT_EQ(windows.size(), 2u);
        const sim::Sx1276::RxRecord& rx1 = windows[0];
        const sim::Sx1276::RxRecord& rx2 = windows[1];
        EXPECT_EQ(r.tick_at(rx1.start), u4_t(txend + 32048));
        EXPECT_EQ(rx1.sf, 7);
        EXPECT_EQ(rx1.timeout_symbols, 5);
        EXPECT_TRUE(rx1.iq_inverted);
        EXPECT_EQ(r.tick_at(rx2.start), u4_t(txend + 65572));
        EXPECT_EQ(rx2.sf, 12);
        EXPECT_NEAR(double(rx2.freq_hz), 869525000.0, 62.0);  // the synthesizer's step
        EXPECT_EQ(rx2.timeout_symbols, 5);

        const ostime_t pause = os_timeDiff(done->tick, r.tick_at(rx2.end));
        EXPECT_GE(pause, 96000);
        EXPECT_LE(pause, 160000);
    }
    // RX1 listens on the channel of its uplink.
    for (size_t i = 1; i < frames.size(); i++) {
        for (const auto& rx : r.windows()) {
            if (rx.start > frames[i].end) {
                EXPECT_EQ(rx.freq_hz, frames[i].freq_hz);
                break;
            }
        }
    }
}

// The operating channels, by EU868 sub-band: 0.1 % at 868.85 and 869.05 MHz,
// 1 % at 868.1, 868.3 and 868.5 MHz, 10 % at 869.525 MHz; in each, the
// channels in the order of their index.
const std::vector<std::vector<uint32_t>> CHANNELS_BY_BAND = {
    {868850000, 869050000},
    {868100000, 868300000, 868500000},
    {869525000},
};

// (band, channel in the band) of a frequency, within the synthesizer's step.
std::pair<int, int> channelOf(uint32_t freqHz)
{
    for (size_t b = 0; b < CHANNELS_BY_BAND.size(); b++) {
        for (size_t c = 0; c < CHANNELS_BY_BAND[b].size(); c++) {
            const uint32_t f = CHANNELS_BY_BAND[b][c];
            if (freqHz + 100 > f && freqHz < f + 100) {
                return {int(b), int(c)};
            }
        }
    }
    return {-1, -1};
}

// A report every 120 s: each goes to the band that opened first. At the join
// all three open at once, and a tie goes to the 0.1 % band, then the 1 %,
// then the 10 %. Each frame closes its band for its air time (about 50 ms at
// SF7) times 1000, 100 or 10, less than the 120 s to the next report, so
// from then on the band used longest ago is the one open longest: the bands
// take turns, 0.1 %, 1 %, 10 %, 0.1 % ..., and each band steps on to its
// next channel every time it is used.
TEST(MacUplinkCycle, ReportsEvery120sTakeTheBandsInTurn)
{
    const RunResult r = systest::run(systest::periodicReportingDevice(25 * 60, 120));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const std::vector<sim::Transmission> frames = systest::dataFrames(r);
    ASSERT_GE(frames.size(), 12u) << systest::describe(r);
    std::vector<int> lastChannel(CHANNELS_BY_BAND.size(), -1);
    for (size_t i = 0; i < frames.size(); i++) {
        SCOPED_TRACE(testing::Message() << "report " << i + 1 << " at " << frames[i].freq_hz << " Hz");
        const auto [band, channel] = channelOf(frames[i].freq_hz);
        ASSERT_GE(band, 0) << "an operating channel";
        EXPECT_EQ(band, int(i % 3));
        const int n = int(CHANNELS_BY_BAND[band].size());
        if (lastChannel[band] >= 0) {
            EXPECT_EQ(channel, (lastChannel[band] + 1) % n) << "the band's next channel";
        }
        lastChannel[band] = channel;
    }
}

TEST(MacUplinkCycle, LongRx1DelayMovesBothWindows)
{
    Scenario s = reportingDevice(40);
    s.join.rx_delay = 5;
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const auto completions = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(completions.size(), 1u) << systest::describe(r);
    const ostime_t txend = completions[0]->kelo.txend;
    std::vector<u4_t> opened;
    for (const auto& rx : r.windows()) {
        if (rx.start > r.cycle_of_tick(txend)) {
            opened.push_back(r.tick_at(rx.start));
        }
    }
    ASSERT_GE(opened.size(), 2u);
    EXPECT_EQ(opened[0], u4_t(txend + 5 * 32000 + 48));
    EXPECT_EQ(opened[1], u4_t(txend + 6 * 32000 + 1572));
}

}  // namespace
