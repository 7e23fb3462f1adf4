// Receive windows after an FSK (DR7) uplink, at the chip: when its receiver
// starts, on which channel and modem. The expected instants come from the
// end of the uplink on the air and hand-worked figures: one byte at
// 50 kbit/s is 160 us, 5 ticks (of 31.25 us); half a symbol at SF12/125 kHz
// is 2^12 / 125 kHz / 2 = 16.384 ms, 524 ticks; half an FSK "symbol" (a
// byte at 50 kbit/s, halved) is 80 us, 3 ticks.
#include <gtest/gtest.h>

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

constexpr uint32_t FSK_CHANNEL_HZ = 868800000;
constexpr uint32_t RX2_DEFAULT_HZ = 869525000;
constexpr ostime_t ONE_SECOND = 32000;
constexpr int FSK_UPLINKS = 2;

// NewChannelReq: channel 6 on 868.8 MHz (8688000 x 100 Hz, 0x849180) for
// DR7 only.
const Bytes FSK_CHANNEL = {0x07, 6, 0x80, 0x91, 0x84, 0x77};
// LinkADRReq: DR7, power code 1, channels 0-6, no repetition.
const Bytes TO_DR7 = {0x03, 0x71, 0x7F, 0x00, 0x00};
// RXParamSetupReq: RX1 offset 0, RX2 at DR7 on 868.8 MHz.
const Bytes RX2_TO_FSK = {0x05, 0x07, 0x80, 0x91, 0x84};

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct FskCase {
    const char* name;
    std::vector<Bytes> commands;  // one downlink each, answering the first reports at SF7
    bool rx2Fsk;
    uint32_t rx2Hz;
    ostime_t rx2After;  // RX2's opening after the end of the uplink
};

void PrintTo(const FskCase& c, std::ostream* os)
{
    *os << c.name;
}

// After the join the device sends reports at SF7 that the network answers
// with `commands`; then the network goes down, so that the windows after
// the two FSK uplinks that follow stay empty and both open.
Scenario fskUplinks(const std::vector<Bytes>& commands)
{
    const int answered = int(commands.size());
    Scenario s = systest::reportingDevice(60, false, answered + FSK_UPLINKS);
    for (const Bytes& fopts : commands) {
        sim::DownlinkRequest d;
        d.fopts = fopts;
        s.downlinks.push_back(d);
    }
    s.network = [answered, done = 0](const Event& e, sim::Gateway& gw) mutable {
        if (e.ev == EV_TXCOMPLETE && ++done == answered) {
            gw.scenario().outages.push_back({e.at, sim::sec_to_cycles(3600)});
        }
    };
    return s;
}

// The device's receptions that open after `t` ends and before `until`.
std::vector<sim::Sx1276::RxRecord> windowsAfter(const RunResult& r, const sim::Transmission& t, sim::cycles_t until)
{
    std::vector<sim::Sx1276::RxRecord> out;
    for (const sim::Sx1276::RxRecord& rx : r.receptions) {
        if (rx.start > t.end && rx.start < until) {
            out.push_back(rx);
        }
    }
    return out;
}

class MacFskWindows : public ::testing::TestWithParam<FskCase> {};

TEST_P(MacFskWindows, OpenAtTheirTicksAfterAnFskUplink)
{
    const FskCase& c = GetParam();
    const RunResult r = systest::run(fskUplinks(c.commands));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const std::vector<sim::Transmission> frames = systest::dataFrames(r);
    ASSERT_EQ(frames.size(), c.commands.size() + FSK_UPLINKS) << systest::describe(r);
    for (size_t i = c.commands.size(); i < frames.size(); i++) {
        SCOPED_TRACE(testing::Message() << "uplink " << i + 1);
        const sim::Transmission& up = frames[i];
        ASSERT_FALSE(up.lora) << systest::describe(r);
        EXPECT_NEAR(double(up.freq_hz), double(FSK_CHANNEL_HZ), 62.0);

        const sim::cycles_t until = i + 1 < frames.size() ? frames[i + 1].start : sim::NEVER;
        const auto windows = windowsAfter(r, up, until);
        ASSERT_EQ(windows.size(), 2u) << systest::describe(r);
        const ostime_t txend = ostime_t(r.tick_at(up.end));

        // RX1: the uplink's channel and modem, one byte time (5 ticks) before
        // the nominal second, so that the receiver is up for the preamble.
        const sim::Sx1276::RxRecord& rx1 = windows[0];
        EXPECT_FALSE(rx1.lora);
        EXPECT_NEAR(double(rx1.freq_hz), double(FSK_CHANNEL_HZ), 62.0);
        EXPECT_EQ(ostime_t(r.tick_at(rx1.start)), txend + ONE_SECOND - 5);

        const sim::Sx1276::RxRecord& rx2 = windows[1];
        EXPECT_EQ(rx2.lora, !c.rx2Fsk);
        EXPECT_NEAR(double(rx2.freq_hz), double(c.rx2Hz), 62.0);
        EXPECT_EQ(ostime_t(r.tick_at(rx2.start)), txend + c.rx2After);
        if (!c.rx2Fsk) {
            EXPECT_EQ(rx2.sf, 12);
            EXPECT_TRUE(rx2.iq_inverted);
            EXPECT_EQ(rx2.timeout_symbols, 8) << "the FSK window's length is kept";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mac, MacFskWindows,
    ::testing::Values(
        // RX2 at its default SF12: 2 s plus 3 half-symbols of SF12.
        FskCase{"Rx2AtSf12", {FSK_CHANNEL + TO_DR7}, false, RX2_DEFAULT_HZ, 2 * ONE_SECOND + 3 * 524},
        // RX2 moved to FSK on the same channel first: 2 s plus 3 half-bytes.
        FskCase{"Rx2AtFsk", {FSK_CHANNEL + RX2_TO_FSK, TO_DR7}, true, FSK_CHANNEL_HZ, 2 * ONE_SECOND + 3 * 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
