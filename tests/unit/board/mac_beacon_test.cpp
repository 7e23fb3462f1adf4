// Beacons as the network builds them (its own CRC), handed to the MAC
// engine's beacon decoder: which ones it takes, what it takes from them and
// what it leaves alone; one beacon received over the air with the engine's
// beacon reception parameters; and what a tracking window makes of the beacon
// it heard or missed: the drift, the next window, the end of tracking.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "beacon.h"
#include "kelo_internal.h"
#include "radio_fixture.h"
#include "test_events.h"

namespace {

constexpr u4_t NETID = 0x000013;
constexpr ostime_t RXTIME = 500000;

sim::BeaconFields fields(u4_t time = 1300000000, s4_t lat = 0x123456, s4_t lon = -0x234567)
{
    return {NETID, time, 0x5C, lat, lon};
}

// The record as a previous full beacon left it, with the drift flags set.
bcninfo_t previousBeacon()
{
    bcninfo_t b{};
    b.txtime = 123;
    b.rssi = 1;
    b.snr = 2;
    b.flags = BCN_FULL | BCN_PARTIAL | BCN_NODRIFT;
    b.time = 1299999872;
    b.info = 0xA1;
    b.lat = 77;
    b.lon = -77;
    return b;
}

void received(const sim::Bytes& beacon)
{
    std::memset(&KELO, 0, sizeof KELO);
    KELO.netid = NETID;
    KELO.bcninfo = previousBeacon();
    KELO.rxtime = RXTIME;
    KELO.rssi = 40;
    KELO.snr = 28;
    KELO.dataLen = (u1_t)beacon.size();
    std::memcpy(KELO.frame, beacon.data(), beacon.size());
}

bool sameRecord(const bcninfo_t& a, const bcninfo_t& b)
{
    return a.txtime == b.txtime && a.rssi == b.rssi && a.snr == b.snr && a.flags == b.flags && a.time == b.time &&
           a.info == b.info && a.lat == b.lat && a.lon == b.lon;
}

struct DecodeCase {
    std::string name;
    std::function<void(sim::Bytes&)> spoil;
    int result;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class MacBeaconDecode : public ::testing::TestWithParam<DecodeCase> {};

}  // namespace

TEST_P(MacBeaconDecode, TakesWhatItsCrcsVouchFor)
{
    const DecodeCase c = GetParam();
    sim::Bytes beacon = sim::build_beacon(fields());
    c.spoil(beacon);
    received(beacon);
    const bcninfo_t before = KELO.bcninfo;

    ASSERT_EQ(decodeBeacon(), c.result);

    const bcninfo_t& after = KELO.bcninfo;
    if (c.result <= 0) {
        EXPECT_TRUE(sameRecord(after, before)) << "nothing taken";
        return;
    }
    EXPECT_EQ(after.time, 1300000000u);
    EXPECT_EQ(after.txtime, RXTIME - 4620) << "the reception ends one beacon air time after it began";
    EXPECT_EQ(after.rssi, 40);
    EXPECT_EQ(after.snr, 28);
    EXPECT_TRUE(after.flags & BCN_NODRIFT) << "the drift flags stay";
    if (c.result == 1) {
        EXPECT_EQ(after.flags & (BCN_PARTIAL | BCN_FULL), BCN_PARTIAL);
        EXPECT_EQ(after.info, before.info);
        EXPECT_EQ(after.lat, before.lat);
        EXPECT_EQ(after.lon, before.lon);
    } else {
        EXPECT_EQ(after.flags & (BCN_PARTIAL | BCN_FULL), BCN_PARTIAL | BCN_FULL);
        EXPECT_EQ(after.info, 0x5C);
        EXPECT_EQ(after.lat, 0x123456);
        EXPECT_EQ(after.lon, -0x234567);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Beacons, MacBeaconDecode,
    ::testing::Values(DecodeCase{"BothCrcsGood", [](sim::Bytes&) {}, 2},
                      DecodeCase{"LatitudeHit", [](sim::Bytes& b) { b[sim::BEACON_LAT_AT + 1] ^= 0x10; }, 1},
                      DecodeCase{"SecondCrcHit", [](sim::Bytes& b) { b[sim::BEACON_CRC2_AT + 1] ^= 0x01; }, 1},
                      DecodeCase{"TimeHit", [](sim::Bytes& b) { b[sim::BEACON_TIME_AT] ^= 0x01; }, 0},
                      DecodeCase{"FirstCrcHit", [](sim::Bytes& b) { b[sim::BEACON_CRC1_AT] ^= 0x80; }, 0},
                      DecodeCase{"ForeignNetwork",
                                 [](sim::Bytes& b) {
                                     sim::BeaconFields f = fields();
                                     f.net_id = 0x000014;
                                     b = sim::build_beacon(f);
                                 },
                                 -1}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(MacBeaconPosition, CoordinatesAreSignExtendedFrom24Bits)
{
    struct Case {
        s4_t lat;
        s4_t lon;
    };
    // -1 is sent as FF FF FF, the most negative as 00 00 80.
    const Case cases[] = {{-1, -8388608}, {8388607, 1}, {0, -2}};
    for (const Case& c : cases) {
        received(sim::build_beacon(fields(1300000000, c.lat, c.lon)));
        ASSERT_EQ(decodeBeacon(), 2);
        EXPECT_EQ(KELO.bcninfo.lat, c.lat);
        EXPECT_EQ(KELO.bcninfo.lon, c.lon);
    }
}

namespace {

class MacBeaconOverTheAir : public test::RadioFixture {};

}  // namespace

// The gateway sends beacons with plain I/Q; the window here listens so (the
// engine's own beacon window is not built yet).
TEST_F(MacBeaconOverTheAir, ReceivedOnTheBeaconChannelAndTimedFromItsStart)
{
    initDefaultChannels(0);
    KELO.netid = NETID;
    KELO.bcnChnl = CHNL_BCN;
    KELO.noRXIQinversion = 1;
    KELO.dataLen = 99;
    setBcnRxParams();
    EXPECT_EQ(KELO.dataLen, 0);
    KELO.rxsyms = 11;
    KELO.rxtime = os_getTime() + 1000;

    sim::BeaconScenario s;
    const sim::cycles_t start = cycleAt(KELO.rxtime) + sim::ms_to_cycles(2);
    sim::Transmission beacon = sim::beacon_frame(s, start, sim::build_beacon(fields()));
    beacon.source = gateway;
    air.inject(beacon);
    os_radio(RADIO_RX);
    runFor(sim::sec_to_cycles(1));

    ASSERT_EQ(KELO.dataLen, LEN_BCN) << "heard at SF9 on 869.525 MHz, 17 bytes without a header";
    ASSERT_EQ(decodeBeacon(), 2);
    EXPECT_EQ(KELO.bcninfo.time, 1300000000u);
    // The driver dates an SF9 reception about 3 ms before its end.
    EXPECT_NEAR(os_timeDiff(KELO.bcninfo.txtime, (ostime_t)tickAt(start)), 0, 110);
}

// ---------------------------------------------------------------------------
// Tracking windows. The engine is stopped, so only the window's own
// decisions show.

namespace {

constexpr ostime_t INTV = 4096000;
constexpr ostime_t AIRTIME = 4620;

class MacBeaconTracking : public test::RadioFixture {
protected:
    MacBeaconTracking()
    {
        test::g_events.clear();
        std::memset(&KELO, 0, sizeof KELO);
        KELO.netid = NETID;
        KELO.devaddr = 0x26011BDA;
        KELO.opmode = OP_TRACK | OP_SHUTDOWN;
        KELO.bcninfo.txtime = lasttx;
        KELO.bcninfo.time = 1300000000 - 128;
    }

    // The beacon of the next period, its reception ending `late` ticks after
    // one interval's prediction.
    void hearNext(ostime_t late)
    {
        const sim::Bytes b = sim::build_beacon(fields());
        std::memcpy(KELO.frame, b.data(), b.size());
        KELO.dataLen = LEN_BCN;
        KELO.rxtime = lasttx + INTV + AIRTIME + late;
    }

    ev_t lastEvent() const { return test::g_events.back().ev; }

    const ostime_t lasttx = os_getTime() + 1000;
};

struct DriftCase {
    std::string name;
    u1_t flags;  // of the previous beacon
    s2_t drift;
    u1_t missed;
    ostime_t late;
    s2_t newDrift;
    s2_t lastDriftDiff;
};
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class MacBeaconDrift : public MacBeaconTracking, public ::testing::WithParamInterface<DriftCase> {};

}  // namespace

TEST_P(MacBeaconDrift, TrackedBeaconGivesDriftAndNextWindow)
{
    const DriftCase c = GetParam();
    KELO.bcninfo.flags = c.flags;
    KELO.drift = c.drift;
    KELO.missedBcns = c.missed;
    hearNext(c.late);

    processBeacon(&KELO.osjob);

    ASSERT_EQ(lastEvent(), EV_BEACON_TRACKED);
    EXPECT_EQ(KELO.drift, c.newDrift);
    EXPECT_EQ(KELO.lastDriftDiff, c.lastDriftDiff);
    EXPECT_EQ(KELO.maxDriftDiff, c.lastDriftDiff);
    EXPECT_EQ(KELO.missedBcns, 0);
    EXPECT_FALSE(KELO.bcninfo.flags & BCN_NODRIFT);
    // Three half-symbols after the drift-corrected prediction, five symbols
    // plus what the drift's last change spans.
    EXPECT_EQ(KELO.bcnRxtime, KELO.bcninfo.txtime + INTV - c.newDrift + 198);
    EXPECT_EQ(KELO.bcnRxsyms, 5);
}

INSTANTIATE_TEST_SUITE_P(
    Beacons, MacBeaconDrift,
    ::testing::Values(DriftCase{"FirstAfterScanExactPeriod", BCN_FULL | BCN_PARTIAL | BCN_NODRIFT, 0, 0, 0, 0, 0},
                      DriftCase{"FirstAfterScanTenTicksLate", BCN_FULL | BCN_PARTIAL | BCN_NODRIFT, 0, 0, 10, -10, 0},
                      DriftCase{"TenTicksLateAgainstAnEstimate", BCN_FULL | BCN_PARTIAL, 0, 0, 10, -10, 10},
                      // Measured against the missed beacon's extrapolated time:
                      // the change spreads over both intervals.
                      DriftCase{"AfterOneMiss", BCN_PARTIAL, 4, 1, 6, -1, 5}),
    [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

// After a network announcement the first beacon heard only recentres the
// window: no drift can be measured against a time nobody received.
TEST_F(MacBeaconTracking, FirstBeaconAfterAnAnnouncementOnlyRecentres)
{
    KELO.bcninfo.flags = BCN_NODRIFT | BCN_NODDIFF;
    KELO.drift = 7;
    hearNext(300);

    processBeacon(&KELO.osjob);

    ASSERT_EQ(lastEvent(), EV_BEACON_TRACKED);
    EXPECT_EQ(KELO.drift, 7);
    EXPECT_TRUE(KELO.bcninfo.flags & BCN_NODRIFT);
    EXPECT_EQ(KELO.bcnRxsyms, 11);
    EXPECT_EQ(KELO.bcnRxtime, lasttx + 300 + 2 * INTV - 198);
}

// Each miss extrapolates the beacon and widens the window by the largest
// drift change seen; the 21st asks for a rejoin, and the miss of a window
// longer than 100 symbols ends tracking.
TEST_F(MacBeaconTracking, MissesWidenTheWindowUntilTrackingIsLost)
{
    KELO.bcninfo.flags = BCN_FULL | BCN_PARTIAL;
    KELO.opmode |= OP_PINGABLE | OP_PINGINI;
    KELO.ping.intvExp = 0xFF;
    KELO.maxDriftDiff = 66;
    KELO.drift = 3;
    KELO.bcnRxsyms = 5;
    int misses = 0;
    while (misses < 200) {
        KELO.dataLen = 0;
        const ostime_t tx = KELO.bcninfo.txtime;
        processBeacon(&KELO.osjob);
        misses++;
        if (lastEvent() != EV_BEACON_MISSED) {
            break;
        }
        ASSERT_EQ(KELO.bcninfo.txtime, tx + INTV - 3);
        ASSERT_EQ(KELO.bcnRxsyms, 5 + misses);
        ASSERT_EQ((KELO.opmode & OP_REJOIN) != 0, misses > 20) << "after miss " << misses;
        ASSERT_TRUE(KELO.opmode & OP_RNDTX) << "no uplink in the missed beacon's reserve";
        ASSERT_GE(os_timeDiff(KELO.globalDutyAvail, KELO.bcninfo.txtime + 67840), 0);
    }
    EXPECT_EQ(lastEvent(), EV_LOST_TSYNC);
    EXPECT_EQ(misses, 97) << "the window after the 96th miss is 101 symbols";
    EXPECT_EQ(KELO.bcninfo.time, 1300000000u - 128 + 97 * 128);
    EXPECT_EQ(KELO.opmode & (OP_TRACK | OP_PINGABLE | OP_PINGINI | OP_REJOIN), 0);
}

// A beacon window that has already begun when the engine plans is moved on
// by an interval instead of stopping the device: an announced one keeps its
// width, one timed from a heard beacon counts as missed.
TEST_F(MacBeaconTracking, EnginePlansPastAnAnnouncedBeaconAlreadyDue)
{
    initDefaultChannels(0);
    KELO.opmode = OP_TRACK;
    KELO.bcnChnl = CHNL_BCN;
    KELO.bcninfo.txtime = os_getTime() + 100 - INTV;
    calcBcnRxWindowFromMillis(30, 1);

    engineUpdate();

    EXPECT_EQ(KELO.osjob.func, startRxBcn);
    EXPECT_EQ(KELO.osjob.deadline, KELO.bcninfo.txtime + INTV - 726 - 64);
    EXPECT_GT(os_timeDiff(KELO.osjob.deadline, os_getTime()), INTV - 1000);
    EXPECT_EQ(KELO.rxsyms, 19);
    EXPECT_EQ(KELO.freq, 869525000u);
}

TEST_F(MacBeaconTracking, EngineCountsAnOvertakenTrackingWindowAsMissed)
{
    initDefaultChannels(0);
    KELO.opmode = OP_TRACK;
    KELO.bcnChnl = CHNL_BCN;
    KELO.bcninfo.flags = BCN_FULL | BCN_PARTIAL;
    KELO.maxDriftDiff = 66;
    KELO.bcninfo.txtime = os_getTime() - INTV - 1000;
    KELO.bcnRxtime = KELO.bcninfo.txtime + INTV + 198;

    engineUpdate();

    EXPECT_EQ(KELO.missedBcns, 1);
    EXPECT_EQ(KELO.bcnRxsyms, 6);
    EXPECT_EQ(KELO.osjob.func, startRxBcn);
    EXPECT_EQ(KELO.osjob.deadline, KELO.bcninfo.txtime + INTV + 198 - 64);
    EXPECT_GT(os_timeDiff(KELO.osjob.deadline, os_getTime()), INTV - 1000);
}
