// The MAC engine's EU868 channel plan: default channel sets, channel
// definitions and masks, air time, duty-cycle accounting and the choice of
// band and channel for the next transmission. The radio is up because the
// plan draws its random start channels from the radio's noise.
#include <cmath>

#include "kelo_internal.h"
#include "radio_fixture.h"

namespace {

// At 32000 ticks a second this is 36000 seconds. That is well under 2^31 ticks, about 18.6 hours,
// beyond which os_timeDiff would read a time ahead as past.
constexpr ostime_t HORIZON = 1152000000;  // 10 hours

// The sum is done unsigned so it wraps without signed overflow. after(0x7FFFF000, 197400) passes
// 0x7FFFFFFF and comes out negative, as the engine's own clock arithmetic would.
ostime_t after(ostime_t t, s4_t d) { return (ostime_t)((u4_t)t + (u4_t)d); }

// channelFreq keeps the band in its low two bits and the frequency above them. The plan's
// frequencies, such as 868100000, are multiples of 4, so masking loses nothing.
u4_t freqOf(u1_t ch) { return KELO.channelFreq[ch] & ~3u; }
u1_t bandOf(u1_t ch) { return KELO.channelFreq[ch] & 3u; }

class MacChannels : public test::RadioFixture {
protected:
    // The operating set at SF7: channels 0-2 in the 1 % band, 3-4 in the
    // 0.1 % band, 5 in the 10 % band.
    void operatingPlan()
    {
        // Join set 0 is the operating set checked in the default-sets test below.
        initDefaultChannels(0);
        KELO.datarate = DR_SF7;
    }
};

}  // namespace

TEST_F(MacChannels, DefaultSetsReplaceThePlanAndReopenTheBands)
{
    struct Set {
        bit_t join;
        u4_t freq[6];
        u1_t band[6];
    };
    const Set sets[] = {
        {1,
         {868100000, 864100000, 868300000, 864300000, 868500000, 864500000},
         {BAND_MILLI, BAND_MILLI, BAND_MILLI, BAND_MILLI, BAND_MILLI, BAND_MILLI}},
        {0,
         {868100000, 868300000, 868500000, 868850000, 869050000, 869525000},
         {BAND_CENTI, BAND_CENTI, BAND_CENTI, BAND_MILLI, BAND_MILLI, BAND_DECI}},
    };
    for (const Set& s : sets) {
        // Channel 9 is defined and the 1 % band closed first, so the test can see that
        // initDefaultChannels clears extra channels and reopens the bands.
        ASSERT_EQ(KELO_setupChannel(9, 867100000, 0, -1), 1);
        KELO.bands[BAND_CENTI].avail = after(os_getTime(), 5000000);
        const ostime_t before = os_getTime();
        initDefaultChannels(s.join);
        const ostime_t end = os_getTime();

        EXPECT_EQ(KELO.channelMap, 0x003F) << "join " << int(s.join);
        for (u1_t ch = 0; ch < MAX_CHANNELS; ch++) {
            if (ch < 6) {
                EXPECT_EQ(freqOf(ch), s.freq[ch]) << "channel " << int(ch);
                EXPECT_EQ(bandOf(ch), s.band[ch]) << "channel " << int(ch);
                EXPECT_EQ(KELO.channelDrMap[ch], 0x003F) << "channel " << int(ch);
            } else {
                EXPECT_EQ(KELO.channelFreq[ch], 0u) << "channel " << int(ch) << " from before survives";
                EXPECT_EQ(KELO.channelDrMap[ch], 0u) << "channel " << int(ch);
            }
        }
        // txcap multiplies a transmission's air time to get how long its band stays closed. At SF7
        // with 23 bytes, 1974 ticks become 1974000, 197400 or 19740, as the
        // TransmissionClosesItsBandForAirTimeTimesCap test checks.
        const struct {
            u2_t txcap;
            s1_t txpow;
        } bands[] = {{1000, 14}, {100, 14}, {10, 27}};
        for (u1_t b = BAND_MILLI; b <= BAND_DECI; b++) {
            EXPECT_EQ(KELO.bands[b].txcap, bands[b].txcap) << "band " << int(b);
            EXPECT_EQ(KELO.bands[b].txpow, bands[b].txpow) << "band " << int(b);
            EXPECT_LT(KELO.bands[b].lastchnl, MAX_CHANNELS) << "band " << int(b);
            // An avail between the call's start and end means the band was set to open at the time
            // of the call.
            EXPECT_GE(os_timeDiff(KELO.bands[b].avail, before), 0) << "band " << int(b) << " open now";
            EXPECT_LE(os_timeDiff(KELO.bands[b].avail, end), 0) << "band " << int(b) << " open now";
        }
        EXPECT_EQ(KELO.bands[BAND_AUX].txcap, 0);
        EXPECT_EQ(KELO.bands[BAND_AUX].avail, 0);
    }
}

TEST_F(MacChannels, SetupChannelPlacesTheFrequencyInItsBand)
{
    struct Case {
        u1_t chidx;
        u4_t freq;
        u2_t drmap;
        s1_t band;
        u1_t storedBand;
        u2_t storedMap;
    };
    // With band -1 the band follows from the frequency. A drmap of 0 stores 0x003F, and a nonzero
    // one is kept as given. An explicit band overwrites the frequency's low two bits, as in
    // 867300003.
    const Case cases[] = {
        {3, 868850000, 0, -1, BAND_MILLI, 0x003F},
        {6, 869525000, 0, -1, BAND_DECI, 0x003F},
        {7, 868000000, 0x0003, -1, BAND_CENTI, 0x0003},
        {8, 870000000, 0, -1, BAND_CENTI, 0x003F},
        {9, 869650001, 0, -1, BAND_MILLI, 0x003F},
        {10, 869400000, 0, -1, BAND_DECI, 0x003F},
        {11, 868600001, 0, -1, BAND_MILLI, 0x003F},
        {15, 867100000, 0x00FF, BAND_AUX, BAND_AUX, 0x00FF},
        {12, 867300003, 0, BAND_DECI, BAND_DECI, 0x003F},  // stray low bits give way to the band
    };
    for (const Case& c : cases) {
        // The map is cleared each time, so the check sees only the bit that the accepted call set.
        KELO.channelMap = 0;
        EXPECT_EQ(KELO_setupChannel(c.chidx, c.freq, c.drmap, c.band), 1) << c.freq;
        EXPECT_EQ(freqOf(c.chidx), c.freq & ~3u) << c.freq;
        EXPECT_EQ(bandOf(c.chidx), c.storedBand) << c.freq;
        EXPECT_EQ(KELO.channelDrMap[c.chidx], c.storedMap) << c.freq;
        EXPECT_EQ(KELO.channelMap, 1u << c.chidx) << c.freq;
    }
}

TEST_F(MacChannels, SetupChannelRejectsIndexAndBandOutOfRange)
{
    operatingPlan();
    const kelo_t before = KELO;
    const struct {
        u1_t chidx;
        s1_t band;
    } rejected[] = {{16, -1}, {255, BAND_MILLI}, {6, 4}, {6, -2}, {6, -128}};
    for (const auto& r : rejected) {
        EXPECT_EQ(KELO_setupChannel(r.chidx, 867100000, 0, r.band), 0) << int(r.chidx) << " " << int(r.band);
    }
    EXPECT_EQ(std::memcmp(&before, &KELO, sizeof KELO), 0) << "a refusal changes nothing";
}

TEST_F(MacChannels, ChannelMaskOnlyKeepsOrSwitchesOffDefinedChannels)
{
    struct Case {
        u2_t enabled;
        u1_t page;
        u2_t mask;
        u1_t result;
        u2_t after;
    };
    // A mask is taken only on page 0 and only if it is within the enabled channels and keeps at
    // least one channel that has a frequency. It then leaves only the defined channels of the
    // mask. A refusal leaves channelMap as it was.
    const Case cases[] = {
        {0x003F, 0, 0x0007, 1, 0x0007},  // switches channels 3-5 off
        {0x003F, 0, 0x003F, 1, 0x003F},
        {0x003F, 0, 0x0040, 0, 0x003F},  // channel 6 is off and undefined
        {0x0023, 0, 0x0010, 0, 0x0023},  // channel 4 is defined but off
        {0x0023, 0, 0x0000, 0, 0x0023},  // nothing left to transmit on
        {0x0023, 1, 0x0001, 0, 0x0023},  // no other page in this plan
        {0x0041, 0, 0x0040, 0, 0x0041},  // keeps only an entry without a frequency
    };
    for (const Case& c : cases) {
        operatingPlan();
        KELO.channelMap = c.enabled;
        EXPECT_EQ(mapChannels(c.page, c.mask), c.result) << std::hex << c.mask;
        EXPECT_EQ(KELO.channelMap, c.after) << std::hex << c.mask;
    }
    // An enabled entry without a frequency drops out of an accepted mask.
    operatingPlan();
    KELO.channelMap = 0x00FF;
    // With 0x00FF enabled, mask 0x00C3 keeps channels 0, 1, 6 and 7. Channels 6 and 7 have no
    // frequency, so only 0x0003 remains.
    EXPECT_EQ(mapChannels(0, 0x00C3), 1);
    EXPECT_EQ(KELO.channelMap, 0x0003);
}

TEST_F(MacChannels, AirTimeMatchesKnownFrames)
{
    const struct {
        dr_t dr;
        u1_t len;
        ostime_t ticks;
    } cases[] = {
        {DR_SF7, 23, 1974}, {DR_SF12, 23, 47451}, {DR_FSK, 23, 174}, {DR_SF7, 13, 1483},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calcAirTime(updr2rps(c.dr), c.len), c.ticks) << "dr " << int(c.dr) << " len " << int(c.len);
    }
}

// The LoRa time-on-air formula in floating point, at every data rate and
// length, with and without the payload CRC.
TEST_F(MacChannels, AirTimeFollowsTheModulationFormula)
{
    for (dr_t dr = DR_SF12; dr <= DR_SF7B; dr++) {
        for (int nocrc = 0; nocrc <= 1; nocrc++) {
            const rps_t rps = setNocrc(updr2rps(dr), nocrc);
            // getSf gives the spreading factor less 6, and getBw gives the bandwidth as a power of
            // two over 125 kHz. Low data rate optimisation (de) applies from SF11 on.
            const int sf = getSf(rps) + 6;
            const double bw = 125000.0 * (1 << getBw(rps));
            const int de = (sf >= 11) ? 1 : 0;
            for (int len = 0; len <= 255; len += 5) {
                // For SF7 at 23 bytes with CRC: num = 184 - 28 + 28 + 16 = 200, and ceil(200 / 28)
                // = 8, so syms = 8 + 40 = 48. Then 60.25 x 128 / 125000 s x 32000 = 1974.3 ticks,
                // the 1974 of the known-frames test.
                const double num = 8.0 * len - 4 * sf + 28 + (nocrc ? 0 : 16);
                const double syms = 8 + std::max(std::ceil(num / (4.0 * (sf - 2 * de))) * 5, 0.0);
                const double ticks = (12.25 + syms) * std::ldexp(1.0, sf) / bw * OSTICKS_PER_SEC;
                // The tolerance is one tick for rounding plus 0.1 % for the engine's integer
                // arithmetic.
                EXPECT_NEAR(calcAirTime(rps, u1_t(len)), ticks, 1 + ticks * 1e-3)
                    << "dr " << int(dr) << " len " << len << " nocrc " << nocrc;
            }
        }
    }
    // FSK takes the frame plus 11 bytes, 8 bits each, at 50000 bit/s: 266 x 8 x 32000 / 50000 =
    // 1361 ticks.
    EXPECT_EQ(calcAirTime(updr2rps(DR_FSK), 255), (255 + 11) * 8 * OSTICKS_PER_SEC / 50000);
}

TEST_F(MacChannels, TransmissionClosesItsBandForAirTimeTimesCap)
{
    struct Case {
        u1_t chnl;
        u1_t globalDutyRate;
        u4_t freq;
        s1_t adrTxPow;  // the network's
        s1_t txpow;     // the transmission's: the network's, within the band's
        u1_t band;
        s4_t bandClosed;
        s4_t globalClosed;  // 0: globalDutyAvail untouched
    };
    // The transmit power is the network's, capped by the band's: 20 becomes 14 on channel 0, while
    // 2 and 20 pass on channels 3 and 5. A nonzero globalDutyRate closes every band for air time
    // shifted by the rate, so 1974 << 4 = 31584. A rate of 0 leaves globalDutyAvail alone.
    const Case cases[] = {
        {0, 0, 868100000, 20, 14, BAND_CENTI, 197400, 0},
        {3, 0, 868850000, 2, 2, BAND_MILLI, 1974000, 0},
        {5, 4, 869525000, 20, 20, BAND_DECI, 19740, 31584},
    };
    // 197400 ticks after this start passes 0x7FFFFFFF, so the expected time is built with `after`
    // to wrap the same way.
    const ostime_t t = 0x7FFFF000;  // the band opens after the wrap of the count
    for (const Case& c : cases) {
        operatingPlan();
        KELO.txChnl = c.chnl;
        KELO.globalDutyRate = c.globalDutyRate;
        KELO.globalDutyAvail = 12345;
        KELO.adrTxPow = c.adrTxPow;
        KELO.rps = updr2rps(DR_SF7);
        KELO.dataLen = 23;
        updateTx(t);
        EXPECT_EQ(KELO.freq, c.freq);
        EXPECT_EQ(KELO.txpow, c.txpow);
        EXPECT_EQ(KELO.bands[c.band].avail, after(t, c.bandClosed)) << "channel " << int(c.chnl);
        EXPECT_EQ(KELO.globalDutyAvail, c.globalClosed ? after(t, c.globalClosed) : 12345);
    }
}

TEST_F(MacChannels, LargestGlobalDutyRateStaysComparable)
{
    operatingPlan();
    KELO.txChnl = 0;
    KELO.globalDutyRate = 15;
    KELO.rps = updr2rps(DR_SF12);
    KELO.dataLen = MAX_LEN_FRAME;
    const ostime_t t = 1000;
    updateTx(t);
    const ostime_t delay = os_timeDiff(KELO.globalDutyAvail, t);
    // The delay must stay within HORIZON, below the 2^31 ticks at which os_timeDiff would read it
    // as behind `t`.
    EXPECT_GE(delay, calcAirTime(KELO.rps, KELO.dataLen) << 10) << "still a long pause";
    EXPECT_LE(delay, HORIZON) << "never so far ahead that it compares as the past";
}

struct NextTxCase {
    const char* name;
    // Entries 0 to 2 of KELO.bands are set from these, so the band indices match their positions
    // here.
    s4_t avail[3];  // BAND_MILLI, BAND_CENTI, BAND_DECI, relative to now
    u1_t band;
    s4_t delay;
};

class MacChannelsNextTx : public MacChannels, public ::testing::WithParamInterface<NextTxCase> {};

TEST_P(MacChannelsNextTx, ChoosesTheBandThatOpensFirst)
{
    const NextTxCase c = GetParam();
    const ostime_t now = 0x7FFFFF00;  // times on both sides of the wrap
    operatingPlan();
    for (u1_t b = 0; b < 3; b++) {
        KELO.bands[b].avail = after(now, c.avail[b]);
    }
    const ostime_t start = nextTx(now);
    EXPECT_EQ(os_timeDiff(start, now), c.delay);
    EXPECT_EQ(bandOf(KELO.txChnl), c.band);
    EXPECT_EQ(KELO.bands[c.band].lastchnl, KELO.txChnl);
}

// The band that opens first wins, and a tie goes to the lower index. Bands already open all start
// now, the one that opened earliest first. Far-past times tie with each other, and a time
// 2000000000 ahead counts as open now. The auxiliary band stays closed by having no channel,
// whatever its avail.
INSTANTIATE_TEST_SUITE_P(
    Mac, MacChannelsNextTx,
    ::testing::Values(NextTxCase{"AllOpen", {0, 0, 0}, BAND_MILLI, 0},
                      NextTxCase{"CentiFirst", {1000, 500, 800}, BAND_CENTI, 500},
                      NextTxCase{"TieGoesToTheLowerIndex", {700, 700, 900}, BAND_MILLI, 700},
                      NextTxCase{"DeciFirst", {700, 600, 300}, BAND_DECI, 300},
                      NextTxCase{"PastIsOpenNow", {50, -5000, 900}, BAND_CENTI, 0},
                      NextTxCase{"OpenedFirstGoesFirst", {-300, -100, -200}, BAND_MILLI, 0},
                      NextTxCase{"OpenedFirstGoesFirstWhateverItsIndex", {-100, -200, -300}, BAND_DECI, 0},
                      NextTxCase{"LongPastBandsTieAsTheOldest", {-1200000000, -1500000000, -5000}, BAND_MILLI, 0},
                      NextTxCase{"LongPastIsOpenNow", {600, -1000000000, 900}, BAND_CENTI, 0},
                      NextTxCase{"WrappedStaleTimeIsOpenNow", {600, 2000000000, 900}, BAND_CENTI, 0},
                      NextTxCase{"ClosedAuxBandHasNoChannels", {0x10, 0x20, 0x30}, BAND_MILLI, 0x10}),
    [](const ::testing::TestParamInfo<NextTxCase>& info) { return std::string(info.param.name); });

TEST_F(MacChannels, NextTxSkipsABandWithoutAChannelForTheDataRate)
{
    operatingPlan();
    // Channels 3 and 4 then allow only SF12. The 0.1 % band has no channel for SF7 although it is
    // open at 0, so the 1 % band's opening at 400 decides.
    KELO.channelDrMap[3] = DR_RANGE_MAP(DR_SF12, DR_SF12);
    KELO.channelDrMap[4] = DR_RANGE_MAP(DR_SF12, DR_SF12);
    KELO.bands[BAND_MILLI].avail = 0;
    KELO.bands[BAND_CENTI].avail = after(0, 400);
    KELO.bands[BAND_DECI].avail = after(0, 900);
    EXPECT_EQ(nextTx(0), 400);
    EXPECT_EQ(bandOf(KELO.txChnl), BAND_CENTI);
}

TEST_F(MacChannels, NextTxWithoutAnyChannelKeepsTheChannelAndDoesNotWaitForTheHorizon)
{
    operatingPlan();
    // txChnl keeps its value, and the start is no later than the latest band opening (300) rather
    // than a far-off time.
    KELO.datarate = DR_SF7B;  // no channel of the plan allows it
    KELO.txChnl = 2;
    const ostime_t now = 1000;
    KELO.bands[BAND_MILLI].avail = after(now, 300);
    KELO.bands[BAND_CENTI].avail = after(now, 200);
    KELO.bands[BAND_DECI].avail = after(now, 100);
    const ostime_t start = nextTx(now);
    EXPECT_EQ(KELO.txChnl, 2);
    EXPECT_LE(os_timeDiff(start, now), 300);
}

// A band the device has not used for more than about 27 hours: the 32-bit
// time of its opening, long past, would compare as up to ten hours ahead.
// Here the device reports hourly on the 0.1 % band's channels only for 28
// hours, then it is left the 10 % band's channel alone.
TEST_F(MacChannels, ABandUnusedForMoreThanADayIsStillOpen)
{
    const ostime_t HOUR = sec2osticks(3600);
    operatingPlan();
    KELO.rps = updr2rps(DR_SF7);
    KELO.dataLen = 15;
    KELO.channelMap = 0x0018;
    ostime_t now = os_getTime();
    // Each hour the 0.1 % band closes for 1483 x 1000 ticks, about 46 seconds, so it is always
    // open again by the next hour. The 10 % band's avail keeps the time initDefaultChannels gave
    // it, 28 hours back by the end.
    for (int h = 0; h < 28; h++) {
        now = after(now, HOUR);
        ASSERT_EQ(nextTx(now), now);
        ASSERT_EQ(bandOf(KELO.txChnl), BAND_MILLI);
        updateTx(now);
    }
    KELO.channelMap = 0x0020;
    EXPECT_EQ(os_timeDiff(nextTx(now), now), 0) << "no wait for the band's old time to come round";
    EXPECT_EQ(KELO.txChnl, 5);
}

TEST_F(MacChannels, NextTxRotatesThroughTheBandsChannels)
{
    operatingPlan();
    KELO.bands[BAND_MILLI].avail = 0;
    KELO.bands[BAND_CENTI].avail = 1000;
    KELO.bands[BAND_DECI].avail = 1000;
    // With lastchnl at 4 the rotation wraps to channel 3, then 4, then 3 again.
    KELO.bands[BAND_MILLI].lastchnl = 4;
    const u1_t expected[] = {3, 4, 3};
    for (u1_t ch : expected) {
        EXPECT_EQ(nextTx(0), 0);
        EXPECT_EQ(KELO.txChnl, ch);
    }
    // 0x002F enables channels 0 to 3 and 5, so the 0.1 % band keeps only channel 3.
    ASSERT_EQ(mapChannels(0, 0x002F), 1);  // channel 4 off
    for (int i = 0; i < 2; i++) {
        nextTx(0);
        EXPECT_EQ(KELO.txChnl, 3);
    }
}

TEST_F(MacChannels, DataRatesStepDownWithinThePlan)
{
    EXPECT_EQ(updr2rps(DR_SF12), MAKERPS(SF12, BW125, CR_4_5, 0, 0));
    EXPECT_EQ(updr2rps(DR_SF7B), MAKERPS(SF7, BW250, CR_4_5, 0, 0));
    EXPECT_EQ(dndr2rps(DR_SF9), MAKERPS(SF9, BW125, CR_4_5, 0, 1));
    EXPECT_EQ(updr2rps(DR_NONE), ILLEGAL_RPS);
    EXPECT_EQ(updr2rps(200), ILLEGAL_RPS);
    EXPECT_TRUE(validDR(DR_FSK));
    EXPECT_FALSE(validDR(DR_NONE));
    EXPECT_FALSE(validDR(200));
    // decDR steps one rate towards SF12 and stays at SF12. lowerDR clamps at SF12 even when asked
    // for five steps from SF9.
    EXPECT_EQ(decDR(DR_SF12), DR_SF12);
    EXPECT_EQ(decDR(DR_SF7), DR_SF8);
    EXPECT_EQ(lowerDR(DR_SF9, 5), DR_SF12);
    u1_t dr = DR_SF7;
    for (u1_t attempt = 0; attempt < 10; attempt++) {
        dr = lowerDR(dr, DRADJUST[attempt]);
    }
    EXPECT_EQ(dr, DR_SF10) << "one step at the 3rd, 5th and 7th attempt";
    EXPECT_EQ(getSensitivity(updr2rps(DR_SF12)), -141);
    EXPECT_EQ(getSensitivity(updr2rps(DR_SF7B)), -124);
    EXPECT_EQ(pow2dBm(0), 20);
    EXPECT_EQ(pow2dBm(5), 2);
    EXPECT_EQ(pow2dBm(0xF6), 0);
}

TEST_F(MacChannels, DataRateChangeAsksForANewChannel)
{
    KELO.datarate = DR_SF9;
    KELO.adrTxPow = 14;
    // The same rate and KEEP_TXPOW change neither the power nor opmode. The change to SF7 sets
    // OP_NEXTCHNL so that the next transmission picks a new channel.
    setDrTxpow(DRCHG_NWKCMD, DR_SF9, KEEP_TXPOW);
    EXPECT_EQ(KELO.opmode, OP_NONE);
    EXPECT_EQ(KELO.adrTxPow, 14);
    setDrTxpow(DRCHG_NWKCMD, DR_SF7, 5);
    EXPECT_EQ(KELO.datarate, DR_SF7);
    EXPECT_EQ(KELO.adrTxPow, 5);
    EXPECT_EQ(KELO.opmode, OP_NEXTCHNL);
}

TEST_F(MacChannels, NetworkFrequenciesOutsideTheBandAreRefused)
{
    const struct {
        u1_t bytes[3];
        u4_t freq;
    } cases[] = {
        {{0x28, 0x76, 0x84}, 868100000},
        {{0x00, 0x00, 0x00}, 0},
        {{0xF0, 0xAE, 0x83}, 863000000},
        {{0x60, 0xC0, 0x84}, 870000000},
        {{0x61, 0xC0, 0x84}, 0},
        {{0xFF, 0xFF, 0xFF}, 0},
    };
    // The edges checked are 863000000 and 870000000. The input one above the 870000000 input, and
    // the all-zero and all-FF inputs, give 0.
    for (const auto& c : cases) {
        EXPECT_EQ(convFreq(c.bytes), c.freq) << c.freq;
    }
}
