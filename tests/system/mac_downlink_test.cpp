// Downlinks from the simulated network, seen where it matters: which the
// device takes, what it tells the application, what each MAC command does
// to its next uplinks and what it answers there, as the network decodes
// it; and confirmed uplinks with their repetitions.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "kelo_internal.h"
#include "test_apps.h"

namespace {

using sim::Bytes;
using sim::DownlinkRequest;
using systest::Event;
using systest::RunResult;
using systest::Scenario;
using systest::dataFrames;
using systest::eventsOf;
using systest::reportingDevice;

RunResult runWith(Scenario s, std::vector<DownlinkRequest> downlinks)
{
    s.downlinks = std::move(downlinks);
    return systest::run(s);
}

DownlinkRequest withFOpts(Bytes fopts)
{
    DownlinkRequest d;
    d.fopts = std::move(fopts);
    return d;
}

// ---------------------------------------------------------------------------
// Confirmed uplinks.

TEST(MacConfirmed, NeverAnsweredGoesOutEightTimesThenNack)
{
    const RunResult r = systest::run(reportingDevice(900, true, 1));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const auto frames = dataFrames(r);
    ASSERT_EQ(frames.size(), 8u) << systest::describe(r);
    const int sfs[8] = {7, 7, 8, 8, 9, 9, 10, 10};
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].sf, sfs[i]) << "transmission " << i + 1;
        EXPECT_EQ(Bytes(frames[i].payload.begin() + 6, frames[i].payload.begin() + 8), (Bytes{0, 0}))
            << "one FCnt for all";
    }
    ASSERT_EQ(r.uplinks.size(), 1u);
    EXPECT_TRUE(r.uplinks[0].confirmed);

    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->kelo.txrxFlags, TXRX_NACK | TXRX_NOPORT);
    EXPECT_EQ(done[0]->kelo.datarate, DR_SF10) << "three steps lower, and it stays";
    EXPECT_EQ(done[0]->kelo.adrAckReq, LINK_CHECK_INIT + 1);
}

TEST(MacConfirmed, AnsweredInRx2OnTheFourthTransmission)
{
    DownlinkRequest ack;
    ack.ack = true;
    ack.window = sim::JoinWindow::Rx2;
    ack.after_uplinks = 3;
    const RunResult r = runWith(reportingDevice(600, true, 1), {ack});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    EXPECT_EQ(dataFrames(r).size(), 4u) << systest::describe(r);
    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->kelo.txrxFlags, TXRX_DNW2 | TXRX_ACK | TXRX_NOPORT);
    EXPECT_EQ(done[0]->kelo.datarate, DR_SF8);
}

TEST(MacConfirmed, DownlinkWithoutAckEndsItAtOnce)
{
    DownlinkRequest noAck;
    noAck.port = 4;
    noAck.payload = {0x10};
    const RunResult r = runWith(reportingDevice(120, true, 1), {noAck});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    EXPECT_EQ(dataFrames(r).size(), 1u);
    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]->kelo.txrxFlags, TXRX_DNW1 | TXRX_NACK | TXRX_PORT);
}

// A confirmed downlink is acknowledged by the next uplink: with no data
// waiting, a poll of its own that completes like any uplink.
TEST(MacConfirmed, ConfirmedDownlinkIsAcknowledgedByAPoll)
{
    DownlinkRequest confirmed;
    confirmed.confirmed = true;
    confirmed.port = 2;
    confirmed.payload = {0x42, 0x43};
    const RunResult r = runWith(reportingDevice(60, false, 1), {confirmed});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 2u) << systest::describe(r);
    const kelo_t& k = done[0]->kelo;
    EXPECT_EQ(k.txrxFlags, TXRX_DNW1 | TXRX_PORT);
    EXPECT_EQ(k.frame[k.dataBeg - 1], 2);
    EXPECT_EQ(Bytes(k.frame + k.dataBeg, k.frame + k.dataBeg + k.dataLen), (Bytes{0x42, 0x43}));
    EXPECT_EQ(done[1]->kelo.txrxFlags, TXRX_NOPORT);

    ASSERT_EQ(r.uplinks.size(), 2u);
    EXPECT_FALSE(r.uplinks[0].ack);
    EXPECT_TRUE(r.uplinks[1].ack);
    EXPECT_FALSE(r.uplinks[1].port.has_value());
    EXPECT_EQ(r.uplinks[1].fcnt, 1u);
}

// The network acknowledges and says it has more: the poll that follows is an
// uplink of its own (new counter, unconfirmed), and it completes too.
TEST(MacConfirmed, PollAfterAConfirmedUplinkIsAnUplinkOfItsOwn)
{
    DownlinkRequest ackMore;
    ackMore.ack = true;
    ackMore.fpending = true;
    const RunResult r = runWith(reportingDevice(120, true, 1), {ackMore});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.uplinks.size(), 2u) << systest::describe(r);
    EXPECT_TRUE(r.uplinks[0].confirmed);
    EXPECT_FALSE(r.uplinks[1].confirmed);
    EXPECT_EQ(r.uplinks[1].fcnt, 1u);
    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]->kelo.txrxFlags, TXRX_DNW1 | TXRX_ACK | TXRX_NOPORT);
    EXPECT_EQ(done[1]->kelo.txrxFlags, TXRX_NOPORT);
    EXPECT_EQ(dataFrames(r).size(), 2u) << "no repetition of the poll";
}

// A confirmed downlink and then copies of it, as anyone who recorded it can
// play them (or a network that missed the acknowledgement): each copy goes
// out in RX1 of the next data frame the gateway hears.
std::vector<DownlinkRequest> confirmedThenReplays(int replays)
{
    DownlinkRequest confirmed;
    confirmed.confirmed = true;
    confirmed.port = 2;
    confirmed.payload = {0x42};
    std::vector<DownlinkRequest> out = {confirmed};
    for (int i = 0; i < replays; i++) {
        DownlinkRequest replay;
        replay.replay_last = true;
        out.push_back(replay);
    }
    return out;
}

// The confirmed downlink answers the first report; the second report, a
// confirmed one, carries its acknowledgement. Three copies of the old frame
// then answer that report's first three transmissions: they acknowledge
// nothing (the old frame's ACK bit is clear, and set it would belong to an
// older uplink), so the report goes out again until the network's own ACK
// comes with the fourth. The copies cost no uplink of their own.
TEST(MacConfirmed, ReplaysOfAnOldConfirmedDownlinkLeaveANewUplinkUnacknowledged)
{
    Scenario s;
    s.duration = sim::sec_to_cycles(300);
    s.on_event = [sent = 0](const Event& e) mutable {
        if ((e.ev == EV_JOINED || e.ev == EV_TXCOMPLETE) && sent < 2) {
            u1_t p[] = {0xCA, 0xFE};
            KELO_setTxData2(1, p, sizeof p, sent == 1 ? 1 : 0);
            sent++;
        }
    };
    std::vector<DownlinkRequest> downlinks = confirmedThenReplays(3);
    DownlinkRequest ack;
    ack.ack = true;
    downlinks.push_back(ack);
    const RunResult r = runWith(s, downlinks);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.downlinks.size(), 5u) << systest::describe(r);
    for (size_t i = 1; i < 4; i++) {
        EXPECT_TRUE(r.downlinks[i].request.replay_last);
        EXPECT_EQ(r.downlinks[i].bytes, r.downlinks[0].bytes);
    }
    const auto frames = dataFrames(r);
    ASSERT_EQ(frames.size(), 5u) << "the first report, then the second one four times\n" << systest::describe(r);
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].payload[0], HDR_FTYPE_DCUP) << "transmission " << i;
        EXPECT_EQ(Bytes(frames[i].payload.begin() + 6, frames[i].payload.begin() + 8), (Bytes{1, 0}))
            << "one FCnt for all";
    }
    ASSERT_EQ(r.uplinks.size(), 2u);
    EXPECT_TRUE(r.uplinks[1].ack) << "the second report acknowledges the confirmed downlink";

    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 2u) << systest::describe(r);
    EXPECT_EQ(done[0]->kelo.txrxFlags, TXRX_DNW1 | TXRX_PORT);
    EXPECT_EQ(done[1]->kelo.txrxFlags, TXRX_DNW1 | TXRX_ACK | TXRX_NOPORT) << "the network's own ACK";
    EXPECT_EQ(done[1]->kelo.txCnt, 4);
}

// Once an uplink has carried the acknowledgement, a copy of the confirmed
// frame in its windows is dropped like any replay: no poll follows, and the
// window counts as empty for the link supervision.
TEST(MacConfirmed, ReplayAfterTheAcknowledgementCostsNoUplink)
{
    const RunResult r = runWith(reportingDevice(300, false, 2), confirmedThenReplays(3));
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.downlinks.size(), 2u) << "the confirmed frame and one copy\n" << systest::describe(r);
    EXPECT_EQ(dataFrames(r).size(), 2u) << systest::describe(r);
    ASSERT_EQ(r.uplinks.size(), 2u);
    EXPECT_TRUE(r.uplinks[1].ack);
    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1]->kelo.txrxFlags, TXRX_NOPORT) << "both windows empty";
    EXPECT_EQ(done[1]->kelo.adrAckReq, LINK_CHECK_INIT + 1) << "not heard";
    EXPECT_EQ(done[1]->kelo.opmode & OP_POLL, 0);
}

// ---------------------------------------------------------------------------
// MAC commands: the answer on the next uplink as the network reads it, and
// what the device does afterwards.

struct CommandCase {
    const char* name;
    Bytes fopts;
    // The answers on the uplink after the command; none expected at all
    // when empty, unless `check` reads them itself.
    std::vector<sim::MacCommand> answers;
    std::function<void(const RunResult&)> check;
    bool answersInCheck = false;
    // Long enough for what the check needs to see.
    int seconds = 40;
};

// Failure messages name the case rather than dump its bytes.
void PrintTo(const CommandCase& c, std::ostream* os)
{
    *os << c.name;
}

// Within the synthesizer's step of one of the frequencies (Hz).
bool onChannels(const sim::Transmission& t, std::vector<uint32_t> freqs)
{
    for (uint32_t f : freqs) {
        if (t.freq_hz + 100 > f && t.freq_hz < f + 100) {
            return true;
        }
    }
    return false;
}

// A refused LinkADRReq changes nothing: the uplinks after it stay at SF7
// on 125 kHz, and not on the channels of the refused mask alone (`masked`,
// none when the mask asked for every channel).
void refusedChangesNothing(const RunResult& r, std::vector<uint32_t> masked)
{
    const auto frames = dataFrames(r);
    ASSERT_GE(frames.size(), 4u) << systest::describe(r);
    bool outsideTheMask = masked.empty();
    for (size_t i = 1; i < frames.size(); i++) {
        EXPECT_TRUE(frames[i].lora);
        EXPECT_EQ(frames[i].sf, 7);
        EXPECT_EQ(frames[i].bw_hz, 125000);
        outsideTheMask = outsideTheMask || !onChannels(frames[i], masked);
    }
    EXPECT_TRUE(outsideTheMask) << "the refused mask is not in force\n" << systest::describe(r);
}

// The channels the device's data frames after the first (the one the
// command answered) went out on, as the nearest of `plan` (Hz); a
// frequency off the plan is kept as it is.
std::set<uint32_t> channelsAfterTheCommand(const RunResult& r, const std::vector<uint32_t>& plan)
{
    std::set<uint32_t> used;
    const auto frames = dataFrames(r);
    for (size_t i = 1; i < frames.size(); i++) {
        uint32_t f = frames[i].freq_hz;
        for (uint32_t p : plan) {
            if (onChannels(frames[i], {p})) {
                f = p;
            }
        }
        used.insert(f);
    }
    return used;
}

// The default operating channels and 867.1 MHz, where NewChannelReq puts
// channel 3.
const std::vector<uint32_t> SIX_CHANNELS = {868100000, 868300000, 868500000, 867100000,
                                            868850000, 869050000, 869525000};

class MacCommandAtTheAir : public ::testing::TestWithParam<CommandCase> {};

TEST_P(MacCommandAtTheAir, AppliesAndAnswers)
{
    const CommandCase& c = GetParam();
    const RunResult r = runWith(reportingDevice(c.seconds), {withFOpts(c.fopts)});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    if (c.answersInCheck) {
        // read by the case's own check
    } else if (c.answers.empty()) {
        EXPECT_TRUE(r.uplinks.size() < 2 || r.uplinks[1].answers.empty()) << systest::describe(r);
    } else {
        ASSERT_GE(r.uplinks.size(), 2u) << systest::describe(r);
        const auto& got = r.uplinks[1].answers;
        ASSERT_EQ(got.size(), c.answers.size()) << systest::describe(r);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].cid, c.answers[i].cid);
            EXPECT_EQ(got[i].args, c.answers[i].args) << "answer " << i;
        }
    }
    if (c.check) {
        c.check(r);
    }
}

// Frequencies: 3 bytes in units of 100 Hz, least significant first.
// 869.4 MHz is F0 A8 84, 867.1 MHz 18 4F 84.
INSTANTIATE_TEST_SUITE_P(
    Mac, MacCommandAtTheAir,
    ::testing::Values(
        // DR 3 on channels 0-2 only. At SF9 a frame closes their 1 % band
        // for some 16 s: two minutes see each of them used.
        CommandCase{"LinkADRReqAccepted", {0x03, 0x31, 0x07, 0x00, 0x00}, {{0x03, {0x07}}},
                    [](const RunResult& r) {
                        const auto frames = dataFrames(r);
                        ASSERT_GE(frames.size(), 6u) << systest::describe(r);
                        for (size_t i = 1; i < frames.size(); i++) {
                            EXPECT_EQ(frames[i].sf, 9) << "DR 3, frame " << i;
                        }
                        EXPECT_EQ(channelsAfterTheCommand(r, {868100000, 868300000, 868500000}),
                                  (std::set<uint32_t>{868100000, 868300000, 868500000}))
                            << systest::describe(r);
                        EXPECT_TRUE(r.uplinks[1].adr_ack_req);
                    },
                    false, 120},
        CommandCase{"LinkADRReqChMaskCntl1", {0x03, 0x31, 0x07, 0x00, 0x10}, {{0x03, {0x06}}},
                    [](const RunResult& r) { EXPECT_EQ(dataFrames(r).at(1).sf, 7); }},
        CommandCase{"LinkADRReqEnablingAnOffChannel", {0x03, 0x31, 0x40, 0x00, 0x00}, {{0x03, {0x06}}},
                    [](const RunResult& r) { EXPECT_EQ(dataFrames(r).at(1).sf, 7); }},
        CommandCase{"LinkADRReqDr8", {0x03, 0x85, 0x03, 0x00, 0x00}, {{0x03, {0x05}}},
                    [](const RunResult& r) { refusedChangesNothing(r, {868100000, 868300000}); }},
        CommandCase{"LinkADRReqDr6WhereNoChannelAllowsIt", {0x03, 0x61, 0x07, 0x00, 0x00}, {{0x03, {0x05}}},
                    [](const RunResult& r) { refusedChangesNothing(r, {868100000, 868300000, 868500000}); }},
        CommandCase{"LinkADRReqDr7WhereNoChannelAllowsIt", {0x03, 0x71, 0x3F, 0x00, 0x00}, {{0x03, {0x05}}},
                    [](const RunResult& r) { refusedChangesNothing(r, {}); }},
        // Channel 6 on 868.3 MHz for DR 0 to 6, then DR 6 on it alone.
        CommandCase{"LinkADRReqDr6OnAChannelThatAllowsIt",
                    {0x07, 6, 0xF8, 0x7D, 0x84, 0x60, 0x03, 0x61, 0x40, 0x00, 0x00},
                    {{0x03, {0x07}}, {0x07, {0x03}}},
                    [](const RunResult& r) {
                        const auto frames = dataFrames(r);
                        ASSERT_GE(frames.size(), 3u);
                        for (size_t i = 1; i < frames.size(); i++) {
                            EXPECT_EQ(frames[i].sf, 7);
                            EXPECT_EQ(frames[i].bw_hz, 250000);
                            EXPECT_TRUE(onChannels(frames[i], {868300000}));
                        }
                    }},
        // Power code 5 is 2 dBm, 12 dB under the 14 dBm the device starts
        // with: the frames after it go out 12 dB weaker (PA_BOOST puts
        // RegPaConfig's 14 out at 16 dBm, its 2 at 4 dBm).
        CommandCase{"LinkADRReqPower5", {0x03, 0x55, 0x3F, 0x00, 0x00}, {{0x03, {0x07}}},
                    [](const RunResult& r) {
                        const auto frames = dataFrames(r);
                        ASSERT_GE(frames.size(), 2u);
                        EXPECT_EQ(frames[0].power_dbm, 16.0);
                        for (size_t i = 1; i < frames.size(); i++) {
                            EXPECT_EQ(frames[i].power_dbm, 4.0) << "frame " << i;
                        }
                    }},
        // Codes 6 to 15 are reserved: refused, and with it the whole command.
        CommandCase{"LinkADRReqPower9Reserved", {0x03, 0x59, 0x03, 0x00, 0x00}, {{0x03, {0x03}}},
                    [](const RunResult& r) {
                        refusedChangesNothing(r, {868100000, 868300000});
                        const auto frames = dataFrames(r);
                        for (size_t i = 1; i < frames.size(); i++) {
                            EXPECT_EQ(frames[i].power_dbm, frames[0].power_dbm) << "frame " << i;
                        }
                    }},
        CommandCase{"DutyCycleReq15", {0x04, 0x0F}, {{0x04, {}}},
                    [](const RunResult& r) {
                        EXPECT_EQ(dataFrames(r).size(), 2u) << "the next waits 2^15 air times";
                    }},
        CommandCase{"DutyCycleReq255SilencesTheDevice", {0x04, 0xFF}, {},
                    [](const RunResult& r) {
                        EXPECT_EQ(dataFrames(r).size(), 1u);
                        EXPECT_EQ(r.device_frames().size(), 2u) << "join request and one uplink";
                    }},
        CommandCase{"NewChannelReqChannel16", {0x07, 16, 0x18, 0x4F, 0x84, 0x50}, {{0x07, {0x00}}}, nullptr},
        // Channel 3 moves from 868.85 to 867.1 MHz, still in the 0.1 % band
        // it shares with channel 4: at SF7 each use closes that band for a
        // minute, so four minutes see the new channel used, and 868.85 MHz
        // never again.
        CommandCase{"NewChannelReqChannel3", {0x07, 3, 0x18, 0x4F, 0x84, 0x50}, {{0x07, {0x03}}},
                    [](const RunResult& r) {
                        ASSERT_GE(dataFrames(r).size(), 25u) << systest::describe(r);
                        const std::set<uint32_t> used = channelsAfterTheCommand(r, SIX_CHANNELS);
                        EXPECT_TRUE(used.contains(867100000)) << systest::describe(r);
                        EXPECT_FALSE(used.contains(868850000)) << "channel 3 was 868.85 MHz";
                    },
                    false, 240},
        // The same four minutes: every enabled channel takes its turn, the
        // 10 % band's too, as the band that opened first goes first.
        CommandCase{"NewChannelReqChannel3EveryChannelInTurn", {0x07, 3, 0x18, 0x4F, 0x84, 0x50}, {{0x07, {0x03}}},
                    [](const RunResult& r) {
                        ASSERT_GE(dataFrames(r).size(), 25u) << systest::describe(r);
                        EXPECT_EQ(channelsAfterTheCommand(r, SIX_CHANNELS),
                                  (std::set<uint32_t>{868100000, 868300000, 868500000, 867100000, 869050000,
                                                      869525000}))
                            << systest::describe(r);
                    },
                    false, 240},
        CommandCase{"UnknownCommandEndsTheParse", {0x06, 0x0D, 0x04, 0x0F}, {},
                    [](const RunResult& r) {
                        ASSERT_GE(r.uplinks.size(), 2u);
                        ASSERT_EQ(r.uplinks[1].answers.size(), 1u);
                        EXPECT_EQ(r.uplinks[1].answers[0].cid, 0x06) << "no DutyCycleAns";
                        EXPECT_GE(dataFrames(r).size(), 3u) << "no duty cycle limit";
                    },
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// DevStatusAns as the network reads it: battery 255 (not measured), then the
// margin: the SNR of the downlink that carried the request, in whole dB, as
// a signed 6-bit field. Worked out by hand from the air's link figures: the
// downlink arrives 94 dB below its power, over a noise floor of
// -174 + 10 log10(125 000) + 6 = -117.03 dBm at 125 kHz; the chip reports
// the SNR in quarter dB, at most 31.75 dB.
struct MarginCase {
    const char* name;
    double powerDbm;
    uint8_t margin;
};

void PrintTo(const MarginCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacDevStatusAtTheAir : public ::testing::TestWithParam<MarginCase> {};

TEST_P(MacDevStatusAtTheAir, MarginIsTheSnrOfTheRequest)
{
    const MarginCase& c = GetParam();
    Scenario s = reportingDevice(40);
    s.gateway.downlink_power_dbm = c.powerDbm;
    const RunResult r = runWith(s, {withFOpts({0x06})});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 2u) << systest::describe(r);
    const auto& a = r.uplinks[1].answers;
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].cid, 0x06);
    EXPECT_EQ(a[0].args, (Bytes{0xFF, c.margin}));
}

INSTANTIATE_TEST_SUITE_P(
    Mac, MacDevStatusAtTheAir,
    ::testing::Values(
        // 37.03 dB: the chip shows 31.75, the field's limit is 31.
        MarginCase{"StrongLinkLimitedTo31", 14.0, 31},
        // -94 dBm: 23.03 dB, 92 quarters.
        MarginCase{"TwentyThreeDb", 0.0, 23},
        // -114.5 dBm: 2.53 dB, 10 quarters, 2.5 dB rounds to 3.
        MarginCase{"HalfRoundsUp", -20.5, 3},
        // -119.5 dBm: -2.47 dB, -10 quarters, -2.5 dB rounds to -3 (0x3D).
        MarginCase{"NegativeHalfRoundsDown", -25.5, 0x3D},
        // -122 dBm: -4.97 dB, -20 quarters, -5 (0x3B).
        MarginCase{"BelowTheNoise", -28.0, 0x3B}),
    [](const auto& info) { return std::string(info.param.name); });

// RXParamSetupReq: the answer, then RX2 really moves (the network follows
// the device once it has accepted).
TEST(MacCommand, RxParamSetupMovesTheSecondWindow)
{
    DownlinkRequest setup = withFOpts({0x05, 0x03, 0xF0, 0xA8, 0x84});  // DR 3, 869.4 MHz
    DownlinkRequest inRx2;
    inRx2.window = sim::JoinWindow::Rx2;
    inRx2.port = 3;
    inRx2.payload = {0x01};
    const RunResult r = runWith(reportingDevice(40), {setup, inRx2});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 2u) << systest::describe(r);
    ASSERT_EQ(r.uplinks[1].answers.size(), 1u);
    EXPECT_EQ(r.uplinks[1].answers[0].cid, 0x05);
    EXPECT_EQ(r.uplinks[1].answers[0].args, Bytes{0x07});

    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done[1]->kelo.txrxFlags, TXRX_DNW2 | TXRX_PORT) << systest::describe(r);
    // The second uplink's RX2 listened on the new channel at SF9.
    const ostime_t txend = done[1]->kelo.txend;
    for (const auto& rx : r.windows()) {
        if (r.tick_at(rx.start) == txend + 2 * 32000 + 3 * 66) {
            EXPECT_NEAR(double(rx.freq_hz), 869400000.0, 62.0);
            EXPECT_EQ(rx.sf, 9);
            EXPECT_TRUE(rx.received);
            return;
        }
    }
    ADD_FAILURE() << "no RX2 at its tick\n" << systest::describe(r);
}

// RXParamSetupReq's three parts, RX1 offset (DLSettings bits 6-4, 0 to 5),
// RX2 data rate and RX2 frequency, are taken together or not at all; the
// answer has a bit for each (4, 2, 1). Seen at the chip in the windows of the
// report after the answer: RX1 after the SF7 uplink listens at SF7 + offset,
// RX2 at the RX2 settings.
struct RxParamCase {
    const char* name;
    Bytes fopts;
    uint8_t answer;
    int rx1Sf;
    int rx2Sf;
    uint32_t rx2FreqHz;
};

void PrintTo(const RxParamCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacRxParamSetup : public ::testing::TestWithParam<RxParamCase> {};

TEST_P(MacRxParamSetup, TakenWholeOrNotAtAll)
{
    const RxParamCase& c = GetParam();
    const RunResult r = runWith(reportingDevice(40), {withFOpts(c.fopts)});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 2u) << systest::describe(r);
    ASSERT_EQ(r.uplinks[1].answers.size(), 1u);
    EXPECT_EQ(r.uplinks[1].answers[0].cid, 0x05);
    EXPECT_EQ(r.uplinks[1].answers[0].args, Bytes{c.answer});

    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(done.size(), 2u) << systest::describe(r);
    std::vector<sim::Sx1276::RxRecord> windows;
    for (const auto& rx : r.windows()) {
        if (rx.start > r.cycle_of_tick(done[1]->kelo.txend) && rx.start < done[1]->at) {
            windows.push_back(rx);
        }
    }
    ASSERT_EQ(windows.size(), 2u) << systest::describe(r);
    EXPECT_EQ(windows[0].sf, c.rx1Sf) << "RX1";
    EXPECT_EQ(windows[1].sf, c.rx2Sf) << "RX2";
    EXPECT_NEAR(double(windows[1].freq_hz), double(c.rx2FreqHz), 62.0);
}

// 869.4 MHz is F0 A8 84.
INSTANTIATE_TEST_SUITE_P(
    Mac, MacRxParamSetup,
    ::testing::Values(
        RxParamCase{"OffsetRateAndChannel", {0x05, 0x23, 0xF0, 0xA8, 0x84}, 0x07, 9, 9, 869400000},
        RxParamCase{"ReservedBitIgnored", {0x05, 0xB3, 0xF0, 0xA8, 0x84}, 0x07, 10, 9, 869400000},
        RxParamCase{"Offset6Refused", {0x05, 0x63, 0xF0, 0xA8, 0x84}, 0x03, 7, 12, 869525000},
        RxParamCase{"FrequencyRefused", {0x05, 0x23, 0x00, 0x00, 0x00}, 0x06, 7, 12, 869525000},
        RxParamCase{"Rx2RateRefused", {0x05, 0x28, 0xF0, 0xA8, 0x84}, 0x05, 7, 12, 869525000}),
    [](const auto& info) { return std::string(info.param.name); });

// A network that uses the offset sends RX1 at the lower rate: after the
// command is answered, the device hears it there.
TEST(MacCommand, Rx1OffsetFromRxParamSetupIsWhereTheDownlinkIsHeard)
{
    DownlinkRequest setup = withFOpts({0x05, 0x20, 0xD2, 0xAD, 0x84});  // offset 2, SF12, 869.525 MHz
    DownlinkRequest atDr3;
    atDr3.port = 3;
    atDr3.payload = {0x01};
    atDr3.dr = 3;
    const RunResult r = runWith(reportingDevice(40), {setup, atDr3});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 2u) << systest::describe(r);
    EXPECT_EQ(r.uplinks[1].answers.at(0).args, Bytes{0x07});
    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done[1]->kelo.txrxFlags, TXRX_DNW1 | TXRX_PORT) << systest::describe(r);
}

// RXTimingSetupReq: the RX1 delay in seconds for the rest of the session
// (Del 0 means 1 s, the upper four bits are reserved), RX2 a second after
// RX1. The next uplink answers it with RXTimingSetupAns (no argument), and a
// command after it in the same frame is taken too (here DevStatusReq). Seen
// at the chip in the windows of every later report: RX1 at the delay plus 3
// half-symbols of SF7 (48 ticks), RX2 a second later plus 3 of SF12 (1572).
struct TimingCase {
    const char* name;
    uint8_t settings;
    int delaySecs;
};

void PrintTo(const TimingCase& c, std::ostream* os)
{
    *os << c.name;
}

class MacRxTimingSetup : public ::testing::TestWithParam<TimingCase> {};

TEST_P(MacRxTimingSetup, MovesBothWindowsForTheSession)
{
    const TimingCase& c = GetParam();
    const RunResult r = runWith(reportingDevice(100), {withFOpts({0x08, c.settings, 0x06})});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 4u) << systest::describe(r);
    const auto& a = r.uplinks[1].answers;
    ASSERT_EQ(a.size(), 2u) << systest::describe(r);
    EXPECT_EQ(a[0].cid, 0x08);
    EXPECT_TRUE(a[0].args.empty());
    EXPECT_EQ(a[1].cid, 0x06);
    EXPECT_TRUE(r.uplinks[2].answers.empty()) << "answered once";

    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(done.size(), 3u) << systest::describe(r);
    // The first report's RX1 brought the command.
    for (size_t i = 1; i < done.size(); i++) {
        SCOPED_TRACE(testing::Message() << "report " << i + 1);
        const ostime_t txend = done[i]->kelo.txend;
        std::vector<u4_t> opened;
        for (const auto& rx : r.windows()) {
            if (rx.start > r.cycle_of_tick(txend) && rx.start < done[i]->at) {
                opened.push_back(r.tick_at(rx.start));
            }
        }
        ASSERT_EQ(opened.size(), 2u);
        EXPECT_EQ(opened[0], u4_t(txend + c.delaySecs * 32000 + 48));
        EXPECT_EQ(opened[1], u4_t(txend + (c.delaySecs + 1) * 32000 + 1572));
    }
}

INSTANTIATE_TEST_SUITE_P(Mac, MacRxTimingSetup,
                         ::testing::Values(TimingCase{"Del0IsOneSecond", 0x00, 1}, TimingCase{"Del3", 0x03, 3},
                                           TimingCase{"Del15", 0x0F, 15},
                                           TimingCase{"ReservedBitsIgnored", 0xF2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command cut short by FOptsLen takes its arguments from the bytes that
// follow: the frame is still taken and both commands are answered.
TEST(MacCommand, ArgumentsRunningPastFOptsAreReadFromTheFrame)
{
    DownlinkRequest cut = withFOpts({0x06, 0x05, 0x03, 0xF0, 0xA8, 0x84});
    cut.fopts_len = 2;
    const RunResult r = runWith(reportingDevice(40), {cut});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_GE(r.uplinks.size(), 2u) << systest::describe(r);
    const auto& a = r.uplinks[1].answers;
    ASSERT_EQ(a.size(), 2u) << systest::describe(r);
    EXPECT_EQ(a[0].cid, 0x05) << "answers go in the device's own order";
    EXPECT_EQ(a[1].cid, 0x06);
    EXPECT_GE(dataFrames(r).size(), 3u) << "the device carries on";
}

// ---------------------------------------------------------------------------
// What a misbehaving or hostile network sends: dropped, the window counts
// as empty, and the device carries on.

struct HostileCase {
    const char* name;
    std::function<void(DownlinkRequest&)> make;
    bool taken;
};

class MacHostileDownlink : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MacHostileDownlink, IsDroppedOrTakenAsItDeserves)
{
    const HostileCase& c = GetParam();
    DownlinkRequest first;
    first.port = 1;
    first.payload = {0x55};
    DownlinkRequest hostile;
    hostile.port = 1;
    hostile.payload = {0x66};
    c.make(hostile);
    const RunResult r = runWith(reportingDevice(40), {first, hostile});
    ASSERT_EQ(r.error, "") << systest::describe(r);

    ASSERT_EQ(r.downlinks.size(), 2u) << "the hostile frame went out\n" << systest::describe(r);
    const auto done = eventsOf(r, EV_TXCOMPLETE);
    ASSERT_GE(done.size(), 3u) << systest::describe(r);
    EXPECT_EQ(done[0]->kelo.txrxFlags, TXRX_DNW1 | TXRX_PORT);
    const kelo_t& k = done[1]->kelo;
    if (c.taken) {
        EXPECT_EQ(k.txrxFlags & (TXRX_DNW1 | TXRX_PORT), TXRX_DNW1 | TXRX_PORT);
    } else {
        EXPECT_EQ(k.txrxFlags, TXRX_NOPORT) << systest::describe(r);
        EXPECT_EQ(k.seqnoDn, done[0]->kelo.seqnoDn) << "the counter did not move";
    }
    EXPECT_GE(r.uplinks.size(), done.size()) << "every uplink reached the network";
}

INSTANTIATE_TEST_SUITE_P(
    Mac, MacHostileDownlink,
    ::testing::Values(
        HostileCase{"WrongAddress", [](DownlinkRequest& d) { d.dev_addr = 0x26019999; }, false},
        HostileCase{"BadMic", [](DownlinkRequest& d) { d.bad_mic = true; }, false},
        HostileCase{"MajorVersion1", [](DownlinkRequest& d) { d.mhdr = 0x61; }, false},
        HostileCase{"JoinAcceptType", [](DownlinkRequest& d) { d.mhdr = 0x20; }, false},
        HostileCase{"UplinkType", [](DownlinkRequest& d) { d.mhdr = 0x40; }, false},
        HostileCase{"FOptsLenPastTheMic",
                    [](DownlinkRequest& d) {
                        d.port.reset();
                        d.payload.clear();
                        d.fopts_len = 15;
                    },
                    false},
        HostileCase{"ElevenBytes", [](DownlinkRequest& d) { d.raw = Bytes(11, 0x60); }, false},
        HostileCase{"Replayed", [](DownlinkRequest& d) { d.replay_last = true; }, false},
        HostileCase{"CounterBeyondTheBridge", [](DownlinkRequest& d) { d.fcnt_skip = 70000; }, false},
        HostileCase{"CounterFarButBridged", [](DownlinkRequest& d) { d.fcnt_skip = 60000; }, true},
        HostileCase{"UnknownCommand", [](DownlinkRequest& d) { d.fopts = {0x0D, 0x06}; }, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
