// The MAC engine's ping slot schedule: the offset of each beacon period as
// OpenSSL's AES gives it (and as the network computes it), the slots a
// period holds for each ping period, how the engine steps through them, how
// the drift measured on the beacons places and widens a window, and that a
// schedule without a period lays out nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "beacon.h"
#include "kelo_internal.h"
#include "openssl_reference.h"

namespace {

constexpr ostime_t BEACON_TXTIME = 1000000;
constexpr ostime_t RESERVED = 67840;  // 2.12 s after the beacon
constexpr ostime_t STEP = 960;        // 30 ms
constexpr ostime_t UNIT = 30720;      // 960 ms
constexpr ostime_t LATE_OPEN = 198;   // three SF9 half-symbols

void tracking(u4_t beaconTime, devaddr_t devaddr, u1_t intvExp)
{
    std::memset(&KELO, 0, sizeof KELO);
    KELO.devaddr = devaddr;
    KELO.bcninfo.time = beaconTime;
    KELO.bcninfo.txtime = BEACON_TXTIME;
    KELO.ping.dr = DR_SF9;
    KELO.ping.intvExp = intvExp;
}

// The block time | address | zeros under the all-zero key; its first two
// bytes, least significant first, masked to the first ping period.
u2_t referenceOffset(u4_t beaconTime, devaddr_t devaddr, int intvExp)
{
    reference::Bytes block(16, 0);
    for (int k = 0; k < 4; k++) {
        block[k] = (u1_t)(beaconTime >> (8 * k));
        block[4 + k] = (u1_t)(devaddr >> (8 * k));
    }
    const reference::Bytes out = reference::ecb(reference::Block{}, block);
    return (u2_t)((out[0] | (out[1] << 8)) & (0x0FFF >> (7 - intvExp)));
}

}  // namespace

TEST(MacPing, OffsetIsTheAesOfBeaconTimeAndAddressUnderTheZeroKey)
{
    struct Case {
        u4_t time;
        devaddr_t devaddr;
        u1_t intvExp;
    };
    const Case cases[] = {
        {1300000000, 0x26011BDA, 7}, {1300000128, 0x26011BDA, 7}, {1300000000, 0x26011BDB, 7},
        {1300000000, 0x26011BDA, 5}, {1300000000, 0x26011BDA, 0}, {0xFFFFFF80, 0x01020304, 3},
    };
    for (const Case& c : cases) {
        tracking(c.time, c.devaddr, c.intvExp);
        rxschedInit(&KELO.ping);
        const u2_t off = referenceOffset(c.time, c.devaddr, c.intvExp);
        EXPECT_EQ(KELO.ping.rxbase, BEACON_TXTIME + RESERVED + STEP * off) << "time " << c.time;
        EXPECT_EQ(off, sim::ping_offset(c.time, c.devaddr, c.intvExp)) << "the network agrees";
        EXPECT_EQ(KELO.ping.slot, 0);
        EXPECT_EQ(KELO.ping.rxtime, KELO.ping.rxbase + LATE_OPEN) << "without drift: 5 symbols catch the preamble";
        EXPECT_EQ(KELO.ping.rxsyms, MINRX_SYMS);
    }
}

// With cando just after each window opens, the engine is handed every slot
// of the period in turn, then none.
TEST(MacPing, SlotsFollowThePingPeriodUntilThePeriodEnds)
{
    struct Case {
        u1_t intvExp;
        int slots;
    };
    for (const Case c : {Case{0, 128}, Case{5, 4}, Case{7, 1}}) {
        tracking(1300000000, 0x26011BDA, c.intvExp);
        rxschedInit(&KELO.ping);
        const ostime_t base = KELO.ping.rxbase;
        std::vector<int> units;
        ostime_t cando = BEACON_TXTIME;
        while (rxschedNext(&KELO.ping, cando)) {
            units.push_back(KELO.ping.slot);
            EXPECT_EQ(KELO.ping.rxtime, base + UNIT * KELO.ping.slot + LATE_OPEN);
            cando = KELO.ping.rxtime + 1;
        }
        ASSERT_EQ((int)units.size(), c.slots) << "exponent " << int(c.intvExp);
        for (int i = 0; i < c.slots; i++) {
            EXPECT_EQ(units[i], i << c.intvExp);
        }
        EXPECT_GE(KELO.ping.slot, 128);
        EXPECT_EQ(rxschedNext(&KELO.ping, cando), 0) << "and stays so";
    }
}

TEST(MacPing, ASlotNotYetOpenIsKeptAndOnesAlreadyOpenAreSkipped)
{
    tracking(1300000000, 0x26011BDA, 5);
    rxschedInit(&KELO.ping);
    const rxsched_t first = KELO.ping;

    ASSERT_EQ(rxschedNext(&KELO.ping, first.rxtime - 5000), 1);
    EXPECT_EQ(std::memcmp(&KELO.ping, &first, sizeof first), 0) << "nothing changed";

    // Planning comes too late for the first two slots.
    ASSERT_EQ(rxschedNext(&KELO.ping, first.rxtime + 32 * UNIT + 1), 1);
    EXPECT_EQ(KELO.ping.slot, 64);
}

// Drift per beacon period and its uncertainty move and widen each window
// by the share of the period since the beacon; missed beacons widen it
// further. A width beyond what the time-out byte holds stays at its largest.
TEST(MacPing, DriftPlacesAndWidensTheWindow)
{
    struct Case {
        s2_t drift;
        s2_t lastDriftDiff;
        s2_t maxDriftDiff;
        u1_t missed;
        ostime_t opensAfterBase;
        u1_t rxsyms;
    };
    // intvExp 7: one slot, the drift taken over 130 s of the 128 s period.
    const Case cases[] = {
        {256, 0, 0, 0, LATE_OPEN - 260, 5},
        {-256, 132, 0, 0, LATE_OPEN + 260, 5 + 134 / 66},
        {0, 0, 66, 3, LATE_OPEN, 5 + 3},
        {0, 0, 16500, 1, LATE_OPEN, 255},
        {0, 0, 16566, 1, LATE_OPEN, 255},  // 256 symbols: not 0
        {0, 0, 30000, 20, LATE_OPEN, 255},
    };
    for (const Case& c : cases) {
        tracking(1300000000, 0x26011BDA, 7);
        KELO.drift = c.drift;
        KELO.lastDriftDiff = c.lastDriftDiff;
        KELO.maxDriftDiff = c.maxDriftDiff;
        KELO.missedBcns = c.missed;
        rxschedInit(&KELO.ping);
        EXPECT_EQ(KELO.ping.rxtime - KELO.ping.rxbase, c.opensAfterBase) << "drift " << c.drift;
        EXPECT_EQ(KELO.ping.rxsyms, c.rxsyms) << "max drift diff " << c.maxDriftDiff;
    }
}

TEST(MacPing, NoSlotsWithoutAPingPeriod)
{
    for (const u1_t intvExp : {u1_t{0xFF}, u1_t{8}}) {
        tracking(1300000000, 0x26011BDA, intvExp);
        // Left from an earlier period: a window still ahead.
        KELO.ping.rxtime = BEACON_TXTIME + 100000;
        KELO.frame[0] = 0xEE;
        rxschedInit(&KELO.ping);
        EXPECT_EQ(KELO.frame[0], 0xEE) << "no offset computed";
        EXPECT_EQ(rxschedNext(&KELO.ping, BEACON_TXTIME), 0) << "exponent " << int(intvExp);
    }
}
