// The MAC engine's decisions on the board, seen at the air and in the
// events the application gets: what a reset leaves, which payloads are
// queued, when a planned transmission goes out, what the frame counters'
// end does, and the random back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kelo_internal.h"
#include "radio_fixture.h"
#include "test_events.h"
#include "case_name.h"

namespace {

using test::g_events;

// Runs the MAC engine against the simulated radio and air, then checks the frames logged on the
// air, the events collected in test::g_events and the global KELO state. The MacEngine fixture
// clears the event log and resets KELO, and actJoined fakes a finished join. Tests often set
// OP_SHUTDOWN while queueing, so nothing is sent until they clear it and call engineUpdate.
// Parameterized suites cover payload length limits, counter exhaustion and rejoin data rates. The
// other tests call engine helpers such as rndDelay, txDelay and calcRxWindow directly.
constexpr devaddr_t DEVADDR = 0x26011BDA;

class MacEngine : public test::RadioFixture {
protected:
    MacEngine()
    {
        g_events.clear();
        // The event hook is global, so a hook left by an earlier test is cleared.
        test::g_onEvent = nullptr;
        KELO_reset();
    }

    // Cleared again on exit, so a test's hook never outlives it.
    ~MacEngine() override { test::g_onEvent = nullptr; }

    // The state a join leaves, without the join: operating channels, SF7,
    // session keys, nothing pending.
    void actJoined()
    {
        KELO.devaddr = DEVADDR;
        // Filler keys: frames here are counted, timed and sized, never decrypted.
        std::memset(KELO.nwkKey, 0x11, sizeof KELO.nwkKey);
        std::memset(KELO.artKey, 0x22, sizeof KELO.artKey);
        initDefaultChannels(0);
        KELO.datarate = DR_SF7;
        KELO.adrTxPow = 14;
        KELO.adrAckReq = LINK_CHECK_INIT;
        // Set as a join would leave it. Tests that plan txend themselves clear it.
        KELO.opmode |= OP_NEXTCHNL;
    }

    // Keeps only the device's own transmissions out of the shared air log.
    std::vector<sim::Transmission> deviceFrames() const
    {
        std::vector<sim::Transmission> frames;
        for (const sim::Transmission& t : air.log()) {
            if (t.source == chip->node()) {
                frames.push_back(t);
            }
        }
        return frames;
    }

    bool sawDataFrame() const
    {
        const auto frames = deviceFrames();
        return std::any_of(frames.begin(), frames.end(), [](const sim::Transmission& t) {
            // Data uplinks count, confirmed or not. Join and rejoin frames do not.
            return (t.payload[0] & HDR_FTYPE) == HDR_FTYPE_DAUP || (t.payload[0] & HDR_FTYPE) == HDR_FTYPE_DCUP;
        });
    }

    u1_t payload[MAX_LEN_PAYLOAD] = {};
};

TEST_F(MacEngine, ResetLeavesTheDefaultsAndZeroElsewhere)
{
    // Fill every byte with a pattern first, so any field the reset fails to set shows up in the
    // comparison.
    std::memset(&KELO, 0x5A, sizeof KELO);
    KELO_reset();
    const u2_t firstNonce = KELO.devNonce;

    kelo_t want;
    std::memset(&want, 0, sizeof want);
    // The nonce is random, so it is copied instead of predicted.
    want.devNonce = KELO.devNonce;
    want.opmode = OP_NONE;
    want.errcr = CR_4_5;
    want.adrEnabled = FCT_ADREN;
    want.dn2Dr = DR_DNW2;
    want.dn2Freq = 869525000;
    want.rxDelay = 1;
    want.ping.freq = FREQ_PING;
    want.ping.dr = DR_PING;
    want.ping.intvExp = 0xFF;
    EXPECT_EQ(std::memcmp(&KELO, &want, sizeof want), 0);

    KELO_reset();
    EXPECT_NE(KELO.devNonce, firstNonce) << "the nonce comes from the radio's random pool";
}

TEST_F(MacEngine, EngineAtShutdownQueuesDataButSendsNothing)
{
    // Without a join, KELO_init leaves the engine shut down. Queueing returns 0 and sets
    // OP_TXDATA, yet 20 simulated seconds pass with no frame and no event.
    KELO_init();
    EXPECT_EQ(KELO_setTxData2(1, payload, 2, 0), 0);
    EXPECT_EQ(KELO.opmode, OP_SHUTDOWN | OP_TXDATA);
    runFor(sim::sec_to_cycles(20));
    EXPECT_TRUE(air.log().empty());
    EXPECT_TRUE(g_events.empty());
}

// A data frame holds 8 header bytes, the port, the payload and the MIC in
// the 64-byte buffer: 51 payload bytes at most.
struct QueueCase {
    u1_t dlen;
    // 0 when the payload is queued, -2 when it is too long.
    int result;
};

class MacEngineQueue : public MacEngine, public ::testing::WithParamInterface<QueueCase> {};

TEST_P(MacEngineQueue, PayloadIsSentWholeOrRefusedUntouched)
{
    const QueueCase c = GetParam();
    actJoined();
    KELO.opmode |= OP_SHUTDOWN;  // hold the engine to look at the queue first
    const u2_t opmodeBefore = KELO.opmode;
    EXPECT_EQ(KELO_setTxData2(1, payload, c.dlen, 0), c.result);
    if (c.result != 0) {
        // A refused payload leaves opmode and the queue length as they were.
        EXPECT_EQ(KELO.opmode, opmodeBefore);
        EXPECT_EQ(KELO.pendTxLen, 0);
    }
    KELO.opmode &= (u2_t)~OP_SHUTDOWN;
    engineUpdate();
    runFor(sim::sec_to_cycles(1));

    const auto frames = deviceFrames();
    if (c.result == 0) {
        ASSERT_EQ(frames.size(), 1u);
        // 8 header bytes, the port, the payload and the MIC: 51 payload bytes give 64, the whole
        // buffer.
        EXPECT_EQ(frames[0].payload.size(), size_t(8 + 1 + c.dlen + 4));
    } else {
        EXPECT_TRUE(frames.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Mac, MacEngineQueue,
                         ::testing::Values(QueueCase{51, 0}, QueueCase{52, -2}, QueueCase{53, -2}),
                         [](const ::testing::TestParamInfo<QueueCase>& info) {
                             return test::case_name_f("Length%u", unsigned(info.param.dlen));
                         });

// With a null data pointer, pendTxData keeps its bytes and only the port, length and confirmed
// flag are taken.
TEST_F(MacEngine, NullPayloadSendsTheBytesAlreadyHeld)
{
    actJoined();
    KELO.opmode |= OP_SHUTDOWN;
    const u1_t held[3] = {0xC0, 0xFF, 0xEE};
    std::memcpy(KELO.pendTxData, held, sizeof held);
    EXPECT_EQ(KELO_setTxData2(7, nullptr, 3, 1), 0);
    EXPECT_EQ(std::memcmp(KELO.pendTxData, held, sizeof held), 0);
    EXPECT_EQ(KELO.pendTxPort, 7);
    EXPECT_EQ(KELO.pendTxLen, 3);
    EXPECT_EQ(KELO.pendTxConf, 1);
    EXPECT_TRUE(KELO.opmode & OP_TXDATA);
}

TEST_F(MacEngine, StartJoiningWhenJoinedChangesNothing)
{
    actJoined();
    KELO.txCnt = 3;
    kelo_t before;
    std::memcpy(&before, &KELO, sizeof before);
    EXPECT_EQ(KELO_startJoining(), 0);
    // Already joined: the call returns 0 and every byte, txCnt 3 included, stays as it was.
    EXPECT_EQ(std::memcmp(&KELO, &before, sizeof before), 0);
}

TEST_F(MacEngine, DataQueuedWhileJoiningKeepsTheAttemptCount)
{
    // Starting a join returns 1. Queueing data afterwards must not reset txCnt, the attempt count
    // here.
    ASSERT_EQ(KELO_startJoining(), 1);
    KELO.txCnt = 3;
    KELO_setTxData2(1, payload, 2, 0);
    EXPECT_EQ(KELO.txCnt, 3);
    EXPECT_TRUE(KELO.opmode & OP_TXDATA);
}

// The first payload, queued before any join, starts the join and waits for
// it as it was given: confirmed stays confirmed.
TEST_F(MacEngine, DataQueuedBeforeTheJoinKeepsItsConfirmedFlag)
{
    EXPECT_EQ(KELO_setTxData2(1, payload, 2, 1), 0);
    EXPECT_TRUE(KELO.opmode & OP_JOINING);
    EXPECT_TRUE(KELO.opmode & OP_TXDATA);
    EXPECT_EQ(KELO.pendTxConf, 1);
}

TEST_F(MacEngine, FirstRunWithoutJoinStartsOne)
{
    engineUpdate();
    EXPECT_TRUE(KELO.opmode & OP_JOINING);
    runFor(sim::ms_to_cycles(10));
    EXPECT_EQ(test::eventKinds(), std::vector<ev_t>{EV_JOINING});
}

// The frame described in the record when EV_TXSTART is reported is the one
// that goes on the air.
TEST_F(MacEngine, TxStartShowsTheFrameAboutToGo)
{
    actJoined();
    KELO_setTxData2(1, payload, 2, 0);
    runFor(sim::sec_to_cycles(1));

    ASSERT_FALSE(g_events.empty());
    const test::SeenEvent& start = g_events[0];
    ASSERT_EQ(start.ev, EV_TXSTART);
    const auto frames = deviceFrames();
    ASSERT_EQ(frames.size(), 1u);
    const sim::Transmission& sent = frames[0];
    EXPECT_EQ(sent.payload, std::vector<uint8_t>(start.kelo.frame, start.kelo.frame + start.kelo.dataLen));
    // The record taken at EV_TXSTART must match the frame on the air: the same bytes, the rps SF
    // code plus 6 as spreading factor, and the frequency within one synthesizer step.
    EXPECT_EQ(sent.sf, getSf(start.kelo.rps) + 6);
    EXPECT_NEAR(double(sent.freq_hz), double(start.kelo.freq), 62.0);  // the synthesizer's step
    EXPECT_EQ(reg(0x09), 0x80 | start.kelo.txpow) << "PA_BOOST at the band's power";
    const band_t& band = KELO.bands[KELO.channelFreq[KELO.txChnl] & 3];
    // For example, a txcap of 100 and 50 ms of air time keep the band closed for 5 s after the
    // start.
    EXPECT_EQ(band.avail, start.tick + calcAirTime(start.kelo.rps, start.kelo.dataLen) * band.txcap)
        << "the band closes for its cap times the air time from the start";
}

TEST_F(MacEngine, PlannedTransmissionWakesTheEngineJustBefore)
{
    actJoined();
    // Without OP_NEXTCHNL the engine waits for the txend set below, as the expectations show.
    KELO.opmode = (u2_t)(KELO.opmode & ~OP_NEXTCHNL) | OP_SHUTDOWN;
    KELO_setTxData2(1, payload, 2, 0);
    const ostime_t planned = os_getTime() + sec2osticks(5);
    KELO.txend = planned;
    KELO.opmode &= (u2_t)~OP_SHUTDOWN;
    engineUpdate();
    EXPECT_EQ(KELO.osjob.func, runEngineUpdate);
    // The wake-up is set 64 ticks before the planned time, and the frame must start in that gap.
    EXPECT_EQ(KELO.osjob.deadline, planned - 64);

    runFor(sim::sec_to_cycles(6));
    const auto frames = deviceFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GE(frames[0].start, cycleAt(planned - 64));
    EXPECT_LT(frames[0].start, cycleAt(planned));
}

// An application job that finds the planned transmission due before the
// engine's own wake-up ran: the wake-up must not survive to run the
// end-of-transmission job early.
TEST_F(MacEngine, LateApplicationRunLeavesNoStaleWakeUp)
{
    actJoined();
    KELO.opmode = (u2_t)(KELO.opmode & ~OP_NEXTCHNL) | OP_SHUTDOWN;
    KELO_setTxData2(1, payload, 2, 0);
    KELO.opmode &= (u2_t)~OP_SHUTDOWN;
    KELO.txend = os_getTime() + 1000;
    engineUpdate();  // wake-up planned 936 ticks ahead, inside the frame's air time
    ASSERT_EQ(KELO.osjob.func, runEngineUpdate);
    // The application finds the plan due now, while the earlier wake-up is still scheduled.
    KELO.txend = os_getTime();
    engineUpdate();  // the application's run: due now
    ASSERT_TRUE(KELO.opmode & OP_TXRXPEND);
    runFor(sim::sec_to_cycles(3));

    const auto frames = deviceFrames();
    ASSERT_EQ(frames.size(), 1u);
    // Single receptions only: the driver's start-up listens continuously
    // for its random seed.
    std::vector<sim::Sx1276::RxRecord> windows;
    for (const auto& rx : chip->receptions()) {
        if (rx.single) {
            windows.push_back(rx);
        }
    }
    ASSERT_EQ(windows.size(), 2u) << "RX1 and RX2, nothing else";
    // Both windows must be timed from the real end of the frame in txend. Running the
    // end-of-transmission job from the stale wake-up would shift them.
    EXPECT_EQ(tickAt(windows[0].start), u4_t(KELO.txend + 32048));
    EXPECT_EQ(tickAt(windows[1].start), u4_t(KELO.txend + 65572));
}

// Times left from long ago look like times far ahead: they must not hold a
// transmission back.
TEST_F(MacEngine, StaleTimesDoNotHoldTheTransmission)
{
    // Offsets just below 2^31 ticks: after wrapping they look far ahead, yet the engine must treat
    // them as long past.
    const struct {
        const char* name;
        bool nextChannel;
        u1_t globalDutyRate;
        ostime_t txendAhead;
        ostime_t dutyAvailAhead;
    } cases[] = {
        {"planned start", false, 0, 0x7FFFFF00, 0},
        {"global duty", true, 7, 0, 0x7FFFFF00},
        {"random delay", true, 0, 0, 0x70000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        actJoined();
        const ostime_t now = os_getTime();
        KELO.opmode = c.nextChannel ? (KELO.opmode | OP_NEXTCHNL) : (KELO.opmode & ~OP_NEXTCHNL);
        // Summed unsigned: the times wrap, as the tick count does.
        KELO.txend = (ostime_t)((u4_t)now + (u4_t)c.txendAhead);
        KELO.globalDutyRate = c.globalDutyRate;
        KELO.globalDutyAvail = (ostime_t)((u4_t)now + (u4_t)c.dutyAvailAhead);
        if (c.globalDutyRate == 0) {
            // With no global rate, a pending global time can only come from a random delay, which
            // OP_RNDTX marks.
            KELO.opmode |= OP_RNDTX;
        }
        KELO.opmode |= OP_SHUTDOWN;
        KELO_setTxData2(1, payload, 2, 0);
        KELO.opmode &= (u2_t)~OP_SHUTDOWN;
        engineUpdate();
        EXPECT_TRUE(KELO.opmode & OP_TXRXPEND) << "sent at once";
        // Reset between cases, since actJoined only adds to the state it finds.
        KELO_reset();
    }
}

TEST_F(MacEngine, WithoutGlobalLimitOrRandomDelayGlobalAvailIsIgnored)
{
    actJoined();
    // The global time is 60 s ahead, but with rate 0 and no OP_RNDTX the frame still goes out at
    // once.
    KELO.globalDutyAvail = os_getTime() + sec2osticks(60);
    KELO_setTxData2(1, payload, 2, 0);
    EXPECT_TRUE(KELO.opmode & OP_TXRXPEND);
}

// The last frames before a counter would wrap are never sent: the engine
// resets and joins again. A repetition keeps its counter and still goes.
struct CounterCase {
    u4_t seqnoUp;
    u4_t seqnoDn;
    u1_t txCnt;
    bool sent;
};

class MacEngineCounters : public MacEngine, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(MacEngineCounters, FrameGoesOutOrTheEngineResets)
{
    const CounterCase c = GetParam();
    actJoined();
    KELO.seqnoUp = c.seqnoUp;
    KELO.seqnoDn = c.seqnoDn;
    KELO.opmode |= OP_TXDATA;
    KELO.txCnt = c.txCnt;
    engineUpdate();
    runFor(sim::ms_to_cycles(200));

    if (c.sent) {
        EXPECT_TRUE(sawDataFrame());
        EXPECT_EQ(test::eventKinds().at(0), EV_TXSTART);
    } else {
        EXPECT_FALSE(sawDataFrame());
        EXPECT_EQ(test::eventKinds(), (std::vector<ev_t>{EV_RESET, EV_JOINING}));
        // The reset clears the session address before the new join starts.
        EXPECT_EQ(KELO.devaddr, 0u);
        EXPECT_TRUE(KELO.opmode & OP_JOINING);
    }
}

// Up counter 0xFFFFFFFF on a first try resets the engine, but the same counter on a repetition
// (txCnt 1) is sent. Down counter 0xFFFFFF7F still allows a send, while 0xFFFFFF80 resets.
INSTANTIATE_TEST_SUITE_P(Mac, MacEngineCounters,
                         ::testing::Values(CounterCase{0xFFFFFFFF, 0, 0, false}, CounterCase{0xFFFFFFFF, 0, 1, true},
                                           CounterCase{5, 0xFFFFFF7F, 0, true},
                                           CounterCase{5, 0xFFFFFF80, 0, false}),
                         [](const ::testing::TestParamInfo<CounterCase>& info) {
                             const CounterCase& c = info.param;
                             return test::case_name_f("Up%X_Down%X_Try%u", unsigned(c.seqnoUp), unsigned(c.seqnoDn),
                                                      unsigned(c.txCnt));
                         });

struct RejoinCase {
    dr_t datarate;
    int sf;
};

class MacEngineRejoin : public MacEngine, public ::testing::WithParamInterface<RejoinCase> {};

TEST_P(MacEngineRejoin, GoesOutRejoinCntRatesSlowerAsARejoinFrame)
{
    const RejoinCase c = GetParam();
    actJoined();
    KELO.datarate = c.datarate;
    // rejoinCnt 3 means three rates slower than the current one: from SF7 the frame goes out at
    // SF10, and from SF11 it stops at SF12.
    KELO.rejoinCnt = 3;
    KELO.opmode |= OP_REJOIN;
    engineUpdate();
    runFor(sim::sec_to_cycles(3));

    const auto frames = deviceFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sf, c.sf);
    EXPECT_EQ(frames[0].payload.size(), size_t{LEN_JR});
    EXPECT_EQ(frames[0].payload[0], HDR_FTYPE_REJOIN);
    EXPECT_EQ(KELO.datarate, c.datarate) << "the data rate itself stays";
}

INSTANTIATE_TEST_SUITE_P(Mac, MacEngineRejoin, ::testing::Values(RejoinCase{DR_SF7, 10}, RejoinCase{DR_SF11, 12}),
                         [](const ::testing::TestParamInfo<RejoinCase>& info) {
                             return test::case_name_f("FromDr%d", int(info.param.datarate));
                         });

TEST_F(MacEngine, RandomDelaysStayWithinTheirSpan)
{
    // Span 0 draws within one second, any other span within that many seconds. 2000 draws must
    // reach the top second of the range.
    for (u1_t span : {0, 8}) {
        // lo starts high and hi at 0, so the first draw sets both.
        ostime_t lo = OSTICKS_PER_SEC * 1000;
        ostime_t hi = 0;
        for (int i = 0; i < 2000; i++) {
            const ostime_t d = rndDelay(span);
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        const ostime_t limit = span == 0 ? OSTICKS_PER_SEC : span * OSTICKS_PER_SEC;
        EXPECT_GE(lo, 0);
        EXPECT_LE(hi, limit);
        EXPECT_GT(hi, limit - OSTICKS_PER_SEC) << "the whole span is used";
    }
}

TEST_F(MacEngine, RandomTransmitDelayYieldsToALongerGlobalLimit)
{
    const ostime_t now = os_getTime();
    // A global limit 600 s away outlasts a 3 s random delay, so txDelay keeps it and leaves
    // OP_RNDTX clear. With no global rate the random delay takes over.
    KELO.globalDutyRate = 4;
    KELO.globalDutyAvail = now + sec2osticks(600);
    txDelay(now, 3);
    EXPECT_EQ(KELO.globalDutyAvail, now + sec2osticks(600));
    EXPECT_FALSE(KELO.opmode & OP_RNDTX);

    KELO.globalDutyRate = 0;
    txDelay(now, 3);
    EXPECT_LE(KELO.globalDutyAvail, now + sec2osticks(3));
    EXPECT_TRUE(KELO.opmode & OP_RNDTX);
}

TEST_F(MacEngine, WindowWideningForBeaconAndPingSlots)
{
    // Base values with no drift: offset -198 and 5 symbols at SF9.
    EXPECT_EQ(calcRxWindow(0, DR_SF9), -198);
    EXPECT_EQ(KELO.rxsyms, 5);

    KELO.drift = 256;
    KELO.lastDriftDiff = 132;
    // At 64 secs the drift 256 halves to 128 and the difference 132 to 66. Each 66 ticks of
    // difference adds one symbol at SF9.
    EXPECT_EQ(calcRxWindow(0, DR_SF9), 256 - 198) << "secs 0 takes the drift unscaled";
    EXPECT_EQ(KELO.rxsyms, 5 + 132 / 66);
    EXPECT_EQ(calcRxWindow(64, DR_SF9), 128 - 198) << "half an interval, half the drift";
    EXPECT_EQ(KELO.rxsyms, 5 + 66 / 66);
}

}  // namespace
