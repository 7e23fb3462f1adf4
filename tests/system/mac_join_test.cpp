// Over-the-air activation against the simulated network, seen at the air
// and in the application's events: the join loop's schedule when nobody
// answers, and what the device takes from the accepts it is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using systest::Event;
using systest::RunResult;
using systest::Scenario;

// The join channels in the order the loop visits them.
constexpr std::array<uint32_t, 6> JOIN_CHANNELS = {868100000, 864100000, 868300000,
                                                   864300000, 868500000, 864500000};

// Air time the device books for a 23-byte request, SF12..SF7.
constexpr std::array<ostime_t, 6> JREQ_AIRTIME = {47451, 26347, 11863, 6586, 3621, 1974};

int joinChannelIndex(uint32_t freqHz)
{
    for (size_t i = 0; i < JOIN_CHANNELS.size(); i++) {
        // The synthesizer's step puts the carrier up to 61 Hz off.
        if (freqHz + 100 > JOIN_CHANNELS[i] && freqHz < JOIN_CHANNELS[i] + 100) {
            return int(i);
        }
    }
    return -1;
}

const Event* firstEvent(const RunResult& r, ev_t ev)
{
    for (const Event& e : r.events) {
        if (e.ev == ev) {
            return &e;
        }
    }
    return nullptr;
}

// Nobody answers: two attempts per rate from SF7 down to SF12, then SF12 on
// and on; the application hears EV_JOIN_FAILED after every second attempt at
// SF12; each request waits for the 0.1 % band, then 3 s and a random part.
TEST(MacJoin, UnansweredRequestsFollowTheJoinSchedule)
{
    Scenario s;
    s.gateway.join_window = sim::JoinWindow::None;
    s.duration = sim::sec_to_cycles(4 * 3600);
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const std::vector<sim::Transmission> requests = r.device_frames();
    ASSERT_GE(requests.size(), 16u) << systest::describe(r);
    const Event* joining = firstEvent(r, EV_JOINING);
    ASSERT_NE(joining, nullptr);
    EXPECT_LE(os_timeDiff(r.tick_at(requests[0].start), joining->tick), sec2osticks(8) + 64)
        << "the first request 0 to 8 s after the start";

    for (size_t i = 0; i < 16; i++) {
        SCOPED_TRACE(testing::Message() << "attempt " << i + 1);
        const sim::Transmission& req = requests[i];
        const int expectedSf = std::min<int>(7 + int(i / 2), 12);
        EXPECT_EQ(req.sf, expectedSf);
        EXPECT_EQ(req.payload.size(), 23u);
        ASSERT_GE(joinChannelIndex(req.freq_hz), 0);
        if (i == 0) {
            continue;
        }
        const sim::Transmission& prev = requests[i - 1];
        EXPECT_EQ(joinChannelIndex(req.freq_hz), (joinChannelIndex(prev.freq_hz) + 1) % 6)
            << "one join channel on per attempt";
        // Closed for 1000 times the previous air time from its start, then
        // 3 s and the random part drawn for this attempt's rate.
        const ostime_t gap = os_timeDiff(r.tick_at(req.start), r.tick_at(prev.start));
        const ostime_t closed = 1000 * JREQ_AIRTIME[12 - prev.sf];
        const ostime_t spread = sec2osticks((255 >> (12 - req.sf)) + 1);
        EXPECT_GE(gap, closed + sec2osticks(3) - 64 - 2);
        EXPECT_LE(gap, closed + sec2osticks(3) + spread + 64);
    }

    // EV_JOIN_FAILED after the 12th, 14th and 16th request.
    std::vector<int> failedAfter;
    int sent = 0;
    for (const Event& e : r.events) {
        if (e.ev == EV_TXSTART) {
            sent++;
        } else if (e.ev == EV_JOIN_FAILED) {
            failedAfter.push_back(sent);
        }
    }
    ASSERT_GE(failedAfter.size(), 3u);
    EXPECT_EQ(std::vector<int>(failedAfter.begin(), failedAfter.begin() + 3), (std::vector<int>{12, 14, 16}));
    EXPECT_TRUE(r.uplinks.empty());
}

// A 17-byte accept in RX1: EV_JOINED from the RX1 job, RX2 never opens, and
// the session starts from scratch on the operating channels.
TEST(MacJoin, AcceptInRx1StartsTheSession)
{
    Scenario s;
    s.join.dev_addr = 0x26011234;
    s.join.net_id = 0x000013;
    s.duration = sim::sec_to_cycles(20);
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    EXPECT_EQ(r.event_kinds(), (std::vector<ev_t>{EV_JOINING, EV_TXSTART, EV_JOINED})) << systest::describe(r);
    const Event* joined = firstEvent(r, EV_JOINED);
    ASSERT_NE(joined, nullptr);
    const kelo_t& k = joined->kelo;
    EXPECT_EQ(k.devaddr, 0x26011234u);
    EXPECT_EQ(k.netid, 0x000013u);
    EXPECT_EQ(k.channelMap, 0x003F);
    for (u1_t ch = 0; ch < NUM_DEFAULT_CHANNELS; ch++) {
        EXPECT_EQ(k.channelFreq[ch], iniChannelFreq[NUM_DEFAULT_CHANNELS + ch]) << "channel " << int(ch);
    }
    EXPECT_EQ(k.seqnoUp, 0u);
    EXPECT_EQ(k.seqnoDn, 0u);
    EXPECT_EQ(k.adrAckReq, LINK_CHECK_INIT);
    EXPECT_EQ(k.opmode & (OP_JOINING | OP_TXRXPEND), 0);

    ASSERT_EQ(r.accepts.size(), 1u);
    EXPECT_EQ(r.accepts[0].bytes.size(), 17u);
    // Only RX1 opened, and it heard the accept.
    const auto windows = r.windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].received);
    EXPECT_LT(windows[0].end, joined->at);
}

TEST(MacJoin, CfListDefinesChannelsThreeToSeven)
{
    Scenario s;
    s.join.cf_list = std::array<uint32_t, 5>{867100000, 867300000, 867500000, 867700000, 867900000};
    s.duration = sim::sec_to_cycles(20);
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.accepts.size(), 1u);
    EXPECT_EQ(r.accepts[0].bytes.size(), 33u);
    const Event* joined = firstEvent(r, EV_JOINED);
    ASSERT_NE(joined, nullptr) << systest::describe(r);
    const kelo_t& k = joined->kelo;
    EXPECT_EQ(k.channelMap, 0x00FF);
    for (u1_t i = 0; i < 5; i++) {
        const u1_t ch = u1_t(3 + i);
        EXPECT_EQ(k.channelFreq[ch], (867100000u + 200000u * i) | BAND_MILLI) << "channel " << int(ch);
        EXPECT_EQ(k.channelDrMap[ch], 0x003F) << "channel " << int(ch);
    }
}

// Address 0 stands for "no session" in the engine: an accept that assigns
// it is refused like a bad one, and the device goes on joining.
TEST(MacJoin, AcceptAssigningAddressZeroIsRefused)
{
    Scenario s;
    s.join.dev_addr = 0;
    s.duration = sim::sec_to_cycles(200);
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    EXPECT_EQ(firstEvent(r, EV_JOINED), nullptr) << systest::describe(r);
    EXPECT_GE(r.accepts.size(), 2u) << "the network answered more than one request";
    EXPECT_TRUE(r.uplinks.empty());
    // Refused like a bad accept: RX2 of the same request still opens, about
    // a second after the RX1 that heard it. Taken, it would have ended the
    // request there.
    const auto windows = r.windows();
    for (const sim::AcceptSent& a : r.accepts) {
        ASSERT_EQ(a.window, sim::JoinWindow::Rx1);
        const auto heard = std::find_if(windows.begin(), windows.end(), [&](const auto& w) {
            return w.received && w.end > a.start && w.start < a.start + sim::ms_to_cycles(100);
        });
        ASSERT_NE(heard, windows.end()) << systest::describe(r);
        ASSERT_NE(heard + 1, windows.end()) << "no RX2 after the accept\n" << systest::describe(r);
        const sim::Sx1276::RxRecord& rx2 = *(heard + 1);
        EXPECT_GT(rx2.start, heard->start + sim::sec_to_cycles(1));
        EXPECT_LT(rx2.start, heard->start + sim::ms_to_cycles(1100));
        EXPECT_EQ(rx2.sf, 12);
    }
}

// Accepts the device must refuse: the join then completes later, from RX2
// of the same request or from the next request.
struct FaultCase {
    const char* name;
    sim::JoinFault fault;
    size_t requestsToJoin;
    size_t receptionsToJoin;
};

class MacJoinFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(MacJoinFault, RefusedAcceptIsNotTaken)
{
    const FaultCase c = GetParam();
    Scenario s;
    s.gateway.join_fault = c.fault;
    s.duration = sim::sec_to_cycles(200);
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const Event* joined = firstEvent(r, EV_JOINED);
    ASSERT_NE(joined, nullptr) << systest::describe(r);
    size_t requests = 0;
    for (const sim::Transmission& t : r.device_frames()) {
        requests += t.start < joined->at ? 1 : 0;
    }
    EXPECT_EQ(requests, c.requestsToJoin);
    size_t opened = 0;
    for (const auto& rx : r.windows()) {
        opened += rx.start < joined->at ? 1 : 0;
    }
    EXPECT_EQ(opened, c.receptionsToJoin);
    EXPECT_TRUE(r.windows().at(0).received) << "the refused accept was heard in RX1";
}

INSTANTIATE_TEST_SUITE_P(
    Mac, MacJoinFault,
    ::testing::Values(FaultCase{"CorruptedRx1ValidRx2", sim::JoinFault::CorruptRx1ThenValidRx2, 1, 2},
                      FaultCase{"CorruptedMic", sim::JoinFault::CorruptFirstAccept, 2, 3},
                      FaultCase{"EighteenBytes", sim::JoinFault::OversizedFirstAccept, 2, 3},
                      FaultCase{"DataHeader", sim::JoinFault::WrongHeaderFirstAccept, 2, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// DLSettings: bits 6-4 the RX1 data-rate offset, bits 3-0 the RX2 data
// rate; RxDelay the RX1 delay in seconds. An offset above 5 or a rate the
// plan does not have keeps its default (0, SF12). Seen at the chip: the
// first report goes out at SF7 (DR5) and its RX1 listens that many rates
// lower (SF7 + offset), 3 half-symbols of that rate after the delay; RX2
// listens a second later at the RX2 rate.
struct SettingsCase {
    const char* name;
    uint8_t rx1DrOffset;
    uint8_t rx2Dr;
    uint8_t rxDelay;
    int rx1Sf;
    ostime_t rx1HalfSymbol;  // ticks
    int rx2Sf;
    ostime_t rx2HalfSymbol;
    u1_t delay;
};

void PrintTo(const SettingsCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacJoinSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(MacJoinSettings, AcceptSetsTheReceiveWindows)
{
    const SettingsCase c = GetParam();
    Scenario s = systest::reportingDevice(30, false, 1);
    s.join.rx1_dr_offset = c.rx1DrOffset;
    s.join.rx2_dr = c.rx2Dr;
    s.join.rx_delay = c.rxDelay;
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const Event* joined = firstEvent(r, EV_JOINED);
    const Event* done = firstEvent(r, EV_TXCOMPLETE);
    ASSERT_NE(joined, nullptr) << systest::describe(r);
    ASSERT_NE(done, nullptr) << systest::describe(r);
    EXPECT_EQ(joined->kelo.rxDelay, c.delay);
    EXPECT_EQ(joined->kelo.dn2Freq, 869525000u);

    const auto reports = systest::dataFrames(r);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].sf, 7);
    const ostime_t txend = done->kelo.txend;
    std::vector<sim::Sx1276::RxRecord> windows;
    for (const auto& rx : r.windows()) {
        if (rx.start > reports[0].end) {
            windows.push_back(rx);
        }
    }
    ASSERT_EQ(windows.size(), 2u) << systest::describe(r);
    EXPECT_EQ(windows[0].sf, c.rx1Sf) << "RX1";
    EXPECT_EQ(windows[0].bw_hz, 125000);
    EXPECT_EQ(windows[0].freq_hz, reports[0].freq_hz);
    EXPECT_EQ(r.tick_at(windows[0].start), u4_t(txend + c.delay * 32000 + 3 * c.rx1HalfSymbol));
    EXPECT_EQ(windows[1].sf, c.rx2Sf) << "RX2";
    EXPECT_EQ(r.tick_at(windows[1].start), u4_t(txend + (c.delay + 1) * 32000 + 3 * c.rx2HalfSymbol));
}

// Half-symbol times at 125 kHz: SF7 16 ticks (512 us), SF8 33, SF9 66, SF10
// 131, SF12 524.
INSTANTIATE_TEST_SUITE_P(
    Mac, MacJoinSettings,
    ::testing::Values(SettingsCase{"Defaults", 0, 0, 1, 7, 16, 12, 524, 1},
                      SettingsCase{"Rx2Dr3Delay5", 0, 3, 5, 7, 16, 9, 66, 5},
                      SettingsCase{"Rx1Offset2", 2, 0, 1, 9, 66, 12, 524, 1},
                      SettingsCase{"Rx1Offset5IsSf12", 5, 3, 2, 12, 524, 9, 66, 2},
                      SettingsCase{"Rx1Offset7IsNotTaken", 7, 3, 0, 7, 16, 9, 66, 1},
                      SettingsCase{"Rx2Dr9IsNotTaken", 1, 9, 1, 8, 33, 12, 524, 1},
                      SettingsCase{"Rx2Dr15IsNotTaken", 0, 15, 1, 7, 16, 12, 524, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A network that uses the offset answers in RX1 at the lower rate: the device
// hears it there. The same frame at the uplink's own rate is not heard in
// RX1, where the device listens at the offset rate.
TEST(MacJoin, Rx1OffsetOfTheAcceptIsWhereTheDownlinkIsHeard)
{
    for (const bool atOffsetRate : {true, false}) {
        SCOPED_TRACE(atOffsetRate ? "sent at DR3" : "sent at DR5");
        Scenario s = systest::reportingDevice(30, false, 1);
        s.join.rx1_dr_offset = 2;
        sim::DownlinkRequest d;
        d.port = 5;
        d.payload = {0x5A};
        d.dr = atOffsetRate ? 3 : 5;
        s.downlinks = {d};
        const RunResult r = systest::run(s);
        ASSERT_EQ(r.error, "") << systest::describe(r);

        ASSERT_EQ(r.downlinks.size(), 1u) << systest::describe(r);
        const Event* done = firstEvent(r, EV_TXCOMPLETE);
        ASSERT_NE(done, nullptr) << systest::describe(r);
        EXPECT_EQ(done->kelo.txrxFlags, atOffsetRate ? TXRX_DNW1 | TXRX_PORT : TXRX_NOPORT);
    }
}

}  // namespace
