// Beacons as the network builds them (its own CRC), handed to the MAC
// engine's beacon decoder: which ones it takes, what it takes from them and
// what it leaves alone; and one beacon received over the air with the
// engine's beacon reception parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "beacon.h"
#include "kelo_internal.h"
#include "radio_fixture.h"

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
