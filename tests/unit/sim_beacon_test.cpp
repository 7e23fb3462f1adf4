// The network's beacons and ping slots: the beacon's bytes and checksums,
// the slot times the network derives for a device, and the gateway's beacon
// sender on the air: when beacons go out with and without clock drift, how
// they look, and the faults it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "air.h"
#include "beacon.h"
#include "clock.h"
#include "gateway.h"

namespace {

using sim::BeaconFault;
using sim::Bytes;
using sim::Transmission;

// The network identifier the join server is given and the senders put into the first three bytes
// of their beacons.
constexpr uint32_t NET_ID = 0x000013;

const sim::Provisioning DEVICE = {
    {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
    {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8},
    {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
};

// Join server settings left at their defaults apart from the network identifier.
sim::JoinServerConfig config()
{
    sim::JoinServerConfig c;
    c.net_id = NET_ID;
    return c;
}

// True when the single byte at BEACON_CRC1_AT equals the low byte of the CRC over every byte
// before it; only that low byte is compared.
bool first_crc_ok(const Bytes& b)
{
    return b[sim::BEACON_CRC1_AT] == (sim::beacon_crc16(b.data(), sim::BEACON_CRC1_AT) & 0xFF);
}

// The second check is two bytes, least significant first, and covers everything before
// BEACON_CRC2_AT.
bool second_crc_ok(const Bytes& b)
{
    const uint16_t sent = static_cast<uint16_t>(b[sim::BEACON_CRC2_AT] | (b[sim::BEACON_CRC2_AT + 1] << 8));
    return sent == sim::beacon_crc16(b.data(), sim::BEACON_CRC2_AT);
}

// Reads n bytes from offset at as a little-endian number: bytes 13 EF CD with n = 3 give 0xCDEF13.
// n must be 1 to 4 for the result to fit.
uint32_t le(const Bytes& b, std::size_t at, int n)
{
    uint32_t v = 0;
    for (int k = 0; k < n; k++) {
        v |= static_cast<uint32_t>(b[at + k]) << (8 * k);
    }
    return v;
}

// The beacons a gateway put on the air.
std::vector<Transmission> beacons_on_air(const sim::Air& air, int node)
{
    std::vector<Transmission> out;
    for (const Transmission& t : air.log()) {
        // Beacons are recognised here by an implicit header alone, so any other implicit-header
        // frame from the node would be counted too.
        if (t.source == node && t.implicit_header) {
            out.push_back(t);
        }
    }
    return out;
}

// A beacon scenario left at its defaults apart from being switched on and the time of its first
// beacon.
sim::BeaconScenario enabled(sim::cycles_t first_at)
{
    sim::BeaconScenario s;
    s.enabled = true;
    s.first_at = first_at;
    return s;
}

}  // namespace

TEST(BeaconCrc, IsTheCcittCrcWithoutReflection)
{
    // The nine ASCII digits are the customary CRC check input; an empty input returning 0 shows
    // the register starts at zero, and a single zero byte keeps it there.
    const std::string digits = "123456789";
    EXPECT_EQ(sim::beacon_crc16(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0x31C3);
    const uint8_t zero = 0;
    EXPECT_EQ(sim::beacon_crc16(&zero, 0), 0);
    EXPECT_EQ(sim::beacon_crc16(&zero, 1), 0);
}

TEST(BeaconFrame, CarriesItsFieldsLeastSignificantByteFirstBetweenTwoCrcs)
{
    // Fields in the order network, time, info, latitude, longitude; the network value is wider
    // than 24 bits and the latitude negative, so truncation and two's complement are both
    // exercised.
    const Bytes b = sim::build_beacon({0xABCDEF13, 1300000000, 0x5C, -2, 0x7FFFFF});
    ASSERT_EQ(b.size(), sim::BEACON_LEN);
    EXPECT_EQ(le(b, 0, 3), 0xCDEF13u) << "24 bits of the network";
    EXPECT_EQ(le(b, sim::BEACON_TIME_AT, 4), 1300000000u);
    EXPECT_EQ(b[sim::BEACON_INFO_AT], 0x5C);
    // A latitude of -2 stored in three bytes reads back as 0xFFFFFE.
    EXPECT_EQ(le(b, sim::BEACON_LAT_AT, 3), 0xFFFFFEu);
    EXPECT_EQ(le(b, sim::BEACON_LON_AT, 3), 0x7FFFFFu);
    EXPECT_TRUE(first_crc_ok(b));
    EXPECT_TRUE(second_crc_ok(b));
}

TEST(PingSlots, FollowTheOffsetAtThePingPeriod)
{
    // Every slot time is measured from this beacon at 1000 s.
    const sim::cycles_t beacon = sim::sec_to_cycles(1000);
    // With exp 0 there are 128 slots 960 ms apart, with exp 5 four slots, and with exp 7 a single
    // slot.
    for (const int exp : {0, 5, 7}) {
        const uint16_t off = sim::ping_offset(1300000000, 0x26011BDA, exp);
        EXPECT_LT(off, 32 << exp) << "within the first ping period";
        const std::vector<sim::cycles_t> slots = sim::ping_slot_starts(beacon, 1300000000, 0x26011BDA, exp);
        ASSERT_EQ(slots.size(), 128u >> exp);
        EXPECT_EQ(slots[0], beacon + sim::ms_to_cycles(2120) + off * sim::ms_to_cycles(30));
        for (std::size_t i = 1; i < slots.size(); i++) {
            EXPECT_EQ(slots[i] - slots[i - 1], sim::ms_to_cycles(960) << exp);
        }
        // Worst case at exp 0: 2120 + 31 * 30 + 127 * 960 = 124 970 ms, still under the 128 s
        // between beacons.
        EXPECT_LT(slots.back(), beacon + sim::BEACON_PERIOD) << "all before the next beacon";
    }
    // exp 8 would leave 128 >> 8 = 0 slots, and it is refused.
    EXPECT_THROW(sim::ping_offset(1300000000, 0x26011BDA, 8), std::invalid_argument);
}

// Beacons every 128 s from the gateway's node, under the join server's
// network, as the beacon channel carries them.
TEST(BeaconSender, GatewaySendsABeaconEvery128Seconds)
{
    sim::Clock clock;
    sim::Air air{clock};
    sim::GatewayScenario gs;
    gs.beacons = enabled(sim::sec_to_cycles(10));
    sim::Gateway gw{air, DEVICE, config(), gs};
    // Beacons fall at 10, 138, 266 and 394 s; the extra cycle lets the one at exactly 394 s start.
    clock.advance_to(sim::sec_to_cycles(10 + 3 * 128) + 1);

    const std::vector<Transmission> sent = beacons_on_air(air, gw.node());
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t i = 0; i < sent.size(); i++) {
        const Transmission& t = sent[i];
        EXPECT_EQ(t.start, sim::sec_to_cycles(10 + 128 * i));
        EXPECT_EQ(t.end - t.start, sim::us_to_cycles(144384)) << "the air time the device expects";
        EXPECT_EQ(t.freq_hz, 869525000u);
        EXPECT_EQ(t.sf, 9);
        EXPECT_EQ(t.bw_hz, 125000);
        EXPECT_EQ(t.cr, 1);
        EXPECT_FALSE(t.crc);
        EXPECT_FALSE(t.iq_inverted);
        // The time field steps by 128 per beacon from 1300000000, while info, latitude and
        // longitude stay zero.
        EXPECT_EQ(t.payload, sim::build_beacon({NET_ID, uint32_t(1300000000 + 128 * i), 0, 0, 0}));
    }
    EXPECT_TRUE(gw.join_requests().empty()) << "its own beacons are no uplinks";
    EXPECT_TRUE(gw.data_frames().empty());
}

TEST(BeaconSender, ClockDriftMovesEachBeaconByThePeriodsElapsed)
{
    for (const double ppm : {0.0, 10.0, -20.0}) {
        sim::Clock clock;
        sim::Air air{clock};
        sim::BeaconScenario s = enabled(sim::sec_to_cycles(5));
        s.drift_ppm = ppm;
        // The sender gets a fresh node of its own on the air.
        sim::BeaconSender sender{air, air.attach(nullptr), NET_ID, s};
        // Eleven beacons, at 5 s and then every 128 s up to 1285 s, are due by 1286 s.
        clock.advance_to(sim::sec_to_cycles(5 + 10 * 128 + 1));

        ASSERT_EQ(sender.sent().size(), 11u) << ppm << " ppm";
        // A fast gateway clock: 1280 s of its time pass 12.8 ms early at 10 ppm.
        const double early_ms = 1280.0 * ppm * 1e-3;
        // This is the eleventh beacon's offset from where a drift-free clock would place it; at
        // -20 ppm it comes 25.6 ms late.
        const double at = double(sender.sent()[10].start) - double(sim::sec_to_cycles(5 + 1280));
        EXPECT_NEAR(at, -early_ms * double(sim::ms_to_cycles(1)), 100.0) << ppm << " ppm";
        EXPECT_EQ(air.log().back().start, sender.sent()[10].start);
        // Drift moves only the start: the time field still counts ten whole periods.
        EXPECT_EQ(sender.sent()[10].time, 1300000000u + 1280u);
    }
}

TEST(BeaconSender, StartsOnTheGridWhenItsFirstBeaconHasPassed)
{
    sim::Clock clock;
    sim::Air air{clock};
    // The clock is already past the first beacon's time before the sender exists.
    clock.advance_to(sim::sec_to_cycles(300));
    sim::BeaconSender sender{air, air.attach(nullptr), NET_ID, enabled(sim::sec_to_cycles(10))};
    clock.advance_to(sim::sec_to_cycles(400));
    ASSERT_EQ(sender.sent().size(), 1u);
    // The first grid point 10 + k * 128 s not before 300 s has k = 3, which is 394 s; the earlier
    // beacons are skipped, not sent late.
    EXPECT_EQ(sender.sent()[0].start, sim::sec_to_cycles(10 + 3 * 128));
    // The time field counts the skipped periods too.
    EXPECT_EQ(sender.sent()[0].time, 1300000000u + 3 * 128);
}

TEST(BeaconSender, PlaysThePlannedFaults)
{
    sim::Clock clock;
    sim::Air air{clock};
    sim::BeaconScenario s = enabled(sim::sec_to_cycles(1));
    // Faults are keyed by beacon index, so beacon 0 goes out without one.
    s.faults = {{1, BeaconFault::Dropped},
                {2, BeaconFault::Foreign},
                {3, BeaconFault::BadFirstCrc},
                {4, BeaconFault::BadSecondCrc}};
    sim::BeaconSender sender{air, air.attach(nullptr), NET_ID, s};
    // Five beacons, indices 0 to 4, are due by 1 + 512 s.
    clock.advance_to(sim::sec_to_cycles(1 + 4 * 128) + 1);

    struct Want {
        BeaconFault fault;
        bool on_air;
        uint32_t net_id;
        bool crc1;
        bool crc2;
    };
    // A dropped beacon is recorded but never reaches the air, so the log holds four frames. A bad
    // first CRC is expected to fail the second check as well.
    const Want want[] = {
        {BeaconFault::None, true, NET_ID, true, true},
        {BeaconFault::Dropped, false, 0, false, false},
        {BeaconFault::Foreign, true, NET_ID ^ 1, true, true},
        {BeaconFault::BadFirstCrc, true, NET_ID, false, false},
        {BeaconFault::BadSecondCrc, true, NET_ID, true, false},
    };
    ASSERT_EQ(sender.sent().size(), 5u);
    EXPECT_EQ(air.log().size(), 4u);
    for (int i = 0; i < 5; i++) {
        const sim::BeaconSent& b = sender.sent()[i];
        const Want& w = want[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(b.fault, w.fault);
        // frame_id 0 marks a beacon that was not put on the air.
        EXPECT_EQ(b.frame_id != 0, w.on_air);
        if (!w.on_air) {
            continue;
        }
        const Bytes& bytes = air.frame(b.frame_id).payload;
        EXPECT_EQ(le(bytes, 0, 3), w.net_id);
        EXPECT_EQ(first_crc_ok(bytes), w.crc1);
        EXPECT_EQ(second_crc_ok(bytes), w.crc2);
    }
}

TEST(BeaconSender, DrawsFaultsAtTheirRatesFromItsSeed)
{
    auto run = [](uint64_t seed) {
        sim::Clock clock;
        sim::Air air{clock};
        // Starting at time 0, 400 beacons fall at 0 to 399 periods.
        sim::BeaconScenario s = enabled(0);
        s.drop_rate = 0.25;
        s.bad_crc2_rate = 0.25;
        s.seed = seed;
        sim::BeaconSender sender{air, air.attach(nullptr), NET_ID, s};
        clock.advance_to(sim::BEACON_PERIOD * 399 + 1);
        std::vector<BeaconFault> faults;
        for (const sim::BeaconSent& b : sender.sent()) {
            faults.push_back(b.fault);
        }
        return faults;
    };
    const std::vector<BeaconFault> faults = run(5);
    ASSERT_EQ(faults.size(), 400u);
    for (const BeaconFault f : {BeaconFault::Dropped, BeaconFault::BadSecondCrc, BeaconFault::None}) {
        const auto n = std::count(faults.begin(), faults.end(), f);
        // Each of the two rates of 0.25 over 400 beacons expects 100 faults, and the remaining
        // half, 200 beacons, carry none. Foreign has no rate here and must not appear.
        const double expected = f == BeaconFault::None ? 200 : 100;
        EXPECT_NEAR(double(n), expected, 40.0) << int(f);
    }
    EXPECT_EQ(std::count(faults.begin(), faults.end(), BeaconFault::Foreign), 0);
    // A second run with seed 5 must give the same fault sequence.
    EXPECT_EQ(run(5), faults) << "the same seed, the same beacons";
}

// Another gateway's beacon with plain I/Q in the band: the gateway listens
// in explicit-header mode and takes it for nothing.
TEST(BeaconSender, AnotherGatewaysBeaconIsNoUplink)
{
    sim::Clock clock;
    sim::Air air{clock};
    sim::Gateway gw{air, DEVICE, config()};
    // The gateway itself is built without beacons, so only this sender transmits.
    sim::BeaconSender other{air, air.attach(nullptr), NET_ID, enabled(sim::sec_to_cycles(1))};
    // By 2 s the beacon sent at 1 s, about 144 ms long, has ended.
    clock.advance_to(sim::sec_to_cycles(2));
    ASSERT_EQ(other.sent().size(), 1u);
    EXPECT_TRUE(gw.join_requests().empty());
    EXPECT_TRUE(gw.data_frames().empty());
}
