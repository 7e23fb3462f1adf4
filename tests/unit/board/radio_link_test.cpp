// The radio driver's transmissions and receptions over the simulated air:
// what goes on the air, the times the driver records for the MAC engine
// (end of transmission, time of a received frame), the frame and signal
// figures it copies, and the engine's job run once per operation with the
// chip left asleep.
#include <gtest/gtest.h>

#include <vector>

#include "radio_fixture.h"

namespace {

using namespace sim::sx1276;
using test::RadioFixture;
using test::TICK;

class RadioLink : public RadioFixture {
protected:
    void queueFrame(std::vector<uint8_t> bytes)
    {
        KELO.dataLen = static_cast<u1_t>(bytes.size());
        std::memcpy(KELO.frame, bytes.data(), bytes.size());
    }

    // A single reception opening 100 ticks from now.
    ostime_t openWindowSoon(rps_t rps, u1_t rxsyms)
    {
        KELO.freq = test::RX_FREQ;
        KELO.rps = rps;
        KELO.rxsyms = rxsyms;
        KELO.rxtime = os_getTime() + 100;
        return KELO.rxtime;
    }

    void expectAsleepAfterOneJobRun()
    {
        EXPECT_EQ(test::g_jobRuns.count, 1);
        EXPECT_EQ(chip->mode(), MODE_SLEEP);
    }
};

// Air time of 23 bytes at 4/5 with CRC as the MAC engine books it.
struct TxCase {
    sf_t sf;
    int booked;
};

// One run of the loop per board: a run ends inside the loop, lock held.
class RadioLoraTx : public RadioLink, public ::testing::WithParamInterface<TxCase> {};

TEST_P(RadioLoraTx, TakesItsAirTimeAndEndsOneTickBeforeTheInterrupt)
{
    const TxCase c = GetParam();
    KELO.freq = 868100000;
    KELO.txpow = 14;
    KELO.rps = MAKERPS(c.sf, BW125, CR_4_5, 0, 0);
    queueFrame(std::vector<uint8_t>(23, 0x5A));
    os_radio(RADIO_TX);
    runFor(sim::sec_to_cycles(2));

    const sim::Transmission& sent = air.log().back();
    EXPECT_EQ(sent.sf, c.sf + 6);
    EXPECT_EQ(sent.freq_hz, 868099976u);  // the word's step below 868.1 MHz
    EXPECT_EQ(sent.payload, std::vector<uint8_t>(23, 0x5A));
    EXPECT_TRUE(sent.crc);
    EXPECT_FALSE(sent.iq_inverted);
    // The engine's formula rounds the SF12 symbol rate: it books up to
    // three ticks more than the air time.
    const double airTicks = double(sent.end - sent.start) / TICK;
    EXPECT_NEAR(airTicks, c.booked, 3.5);
    EXPECT_EQ(u4_t(KELO.txend), tickAt(sent.end) - 1);
    expectAsleepAfterOneJobRun();
}

INSTANTIATE_TEST_SUITE_P(Sf7AndSf12, RadioLoraTx, ::testing::Values(TxCase{SF7, 1974}, TxCase{SF12, 47451}));

TEST_F(RadioLink, SingleReceptionOpensAtTheWindowAndTimesOut)
{
    const ostime_t window = openWindowSoon(MAKERPS(SF7, BW125, CR_4_5, 0, 1), 5);
    KELO.dataLen = 99;
    os_radio(RADIO_RX);
    const ostime_t late = os_timeDiff(os_getTime(), window);
    EXPECT_GE(late, 0) << "not before the window";
    EXPECT_LE(late, 1);
    EXPECT_EQ(chip->mode(), MODE_RX_SINGLE);
    EXPECT_EQ(reg(LORA_IRQ_FLAGS_MASK), 0x3F) << "reception done and time-out";

    runFor(sim::ms_to_cycles(50));
    EXPECT_EQ(KELO.dataLen, 0);
    EXPECT_EQ(KELO.rxtime, window) << "a time-out leaves the window start";
    expectAsleepAfterOneJobRun();
}

struct RxCase {
    sf_t sf;
    bw_t bw;
    int correction;
};

class RadioLoraRx : public RadioLink, public ::testing::WithParamInterface<RxCase> {};

TEST_P(RadioLoraRx, ReceivedFrameIsTimedBackByTheSpreadingFactorCorrection)
{
    const RxCase c = GetParam();
    const std::vector<uint8_t> payload = {0x60, 0x01, 0x02, 0x03, 0x04, 0x20, 0x00, 0x00, 0xAA, 0xBB};
    const ostime_t window = openWindowSoon(MAKERPS(c.sf, c.bw, CR_4_5, 0, 1), 32);
    const int bwHz = c.bw == BW125 ? 125000 : 250000;
    air.inject(loraDownlink(c.sf + 6, bwHz, cycleAt(window) + sim::ms_to_cycles(1), payload));
    os_radio(RADIO_RX);
    runFor(sim::sec_to_cycles(2));

    const sim::Transmission& heard = air.log().back();
    ASSERT_EQ(KELO.dataLen, payload.size());
    EXPECT_EQ(std::vector<uint8_t>(KELO.frame, KELO.frame + KELO.dataLen), payload);
    EXPECT_EQ(u4_t(KELO.rxtime), tickAt(heard.end) - c.correction);
    expectAsleepAfterOneJobRun();
}

INSTANTIATE_TEST_SUITE_P(SpreadingFactors, RadioLoraRx,
                         ::testing::Values(RxCase{SF12, BW125, 998}, RxCase{SF9, BW125, 104}, RxCase{SF7, BW125, 0},
                                           RxCase{SF12, BW250, 0}));

struct SignalCase {
    double pathLossDb;
    uint8_t rawRssi;
    s1_t rssi;
    uint8_t rawSnr;
    s1_t snr;
};

class RadioSignal : public RadioLink, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(RadioSignal, FiguresAreConvertedFromThePacketRegisters)
{
    const SignalCase c = GetParam();
    air.set_path_loss(gateway, chip->node(), c.pathLossDb);
    const ostime_t window = openWindowSoon(MAKERPS(SF7, BW125, CR_4_5, 0, 1), 32);
    air.inject(loraDownlink(7, 125000, cycleAt(window) + sim::ms_to_cycles(1), {1, 2, 3}));
    os_radio(RADIO_RX);
    runFor(sim::ms_to_cycles(200));

    ASSERT_EQ(KELO.dataLen, 3);
    EXPECT_EQ(reg(LORA_PKT_RSSI_VALUE), c.rawRssi);
    EXPECT_EQ(reg(LORA_PKT_SNR_VALUE), c.rawSnr);
    EXPECT_EQ(KELO.rssi, c.rssi);
    EXPECT_EQ(KELO.snr, c.snr);
}

INSTANTIATE_TEST_SUITE_P(AboveAndBelowTheNoise, RadioSignal,
                         ::testing::Values(SignalCase{120.0, 51, -10, 44, 44},      // -106 dBm, SNR 11 dB
                                           SignalCase{133.0, 40, -21, 0xF8, -8}));  // SNR -2 dB

TEST_F(RadioLink, FskTransmissionCarriesTheLengthByteAndEndsAtTheInterrupt)
{
    KELO.freq = 868800000;
    KELO.txpow = 14;
    KELO.rps = MAKERPS(FSK, BW125, CR_4_5, 0, 0);
    const std::vector<uint8_t> bytes = {0x40, 0x11, 0x22, 0x33, 0x44, 0x00, 0x01, 0x00, 0x01, 0xC0, 0xFF, 0xEE};
    queueFrame(bytes);
    os_radio(RADIO_TX);
    runFor(sim::ms_to_cycles(50));

    const sim::Transmission& sent = air.log().back();
    EXPECT_FALSE(sent.lora);
    EXPECT_EQ(sent.bitrate, 50000u);
    EXPECT_EQ(sent.preamble_bytes, 5);
    EXPECT_EQ(sent.sync_bytes, 3);
    EXPECT_TRUE(sent.length_byte);
    EXPECT_EQ(sent.payload, bytes);
    EXPECT_NEAR(double(sent.freq_hz), 868800000.0, 61.1);
    EXPECT_EQ(reg(FSK_PAYLOAD_LENGTH), bytes.size() + 1);
    EXPECT_EQ(u4_t(KELO.txend), tickAt(sent.end));
    expectAsleepAfterOneJobRun();
}

// DIO2 carries the FSK receiver's time-out: its line's callback must reach
// the radio's interrupt handler, which ends the reception. The line itself,
// through its EXTI vector, is radio_dio_test.cpp's.
TEST_F(RadioLink, Dio2CallbackReachesTheRadioHandler)
{
    openWindowSoon(MAKERPS(FSK, BW125, CR_4_5, 0, 0), 0);
    os_radio(RADIO_RX);
    ASSERT_NE(chip->mode(), MODE_SLEEP);
    HAL_GPIO_EXTI_Callback(DIO2_Pin);
    EXPECT_EQ(chip->mode(), MODE_SLEEP);
}

TEST_F(RadioLink, FskReceptionCopiesThePayloadLengthFromTheFifo)
{
    const std::vector<uint8_t> payload = {0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
    KELO.rssi = 33;
    KELO.snr = 9;
    const ostime_t window = openWindowSoon(MAKERPS(FSK, BW125, CR_4_5, 0, 0), 0);
    air.inject(fskDownlink(cycleAt(window) + sim::ms_to_cycles(1), payload));
    os_radio(RADIO_RX);
    EXPECT_EQ(reg(FSK_PREAMBLE_DETECT), 0xAA);
    runFor(sim::ms_to_cycles(50));

    // The driver takes the length from the chip's payload length register,
    // the reset value of 64 after start-up: the length byte, the payload,
    // then whatever the FIFO gives past it.
    const sim::Transmission& heard = air.log().back();
    ASSERT_EQ(KELO.dataLen, 64);
    EXPECT_EQ(KELO.frame[0], payload.size());
    EXPECT_EQ(std::vector<uint8_t>(KELO.frame + 1, KELO.frame + 1 + payload.size()), payload);
    EXPECT_EQ(u4_t(KELO.rxtime), tickAt(heard.end));
    EXPECT_EQ(KELO.rssi, 0);
    EXPECT_EQ(KELO.snr, 0);
    expectAsleepAfterOneJobRun();
}

TEST_F(RadioLink, FskLengthBeyondTheFrameBufferCountsAsNothingReceived)
{
    // A full-size FSK transmission leaves the payload length at 65, which
    // the next reception takes as its length.
    KELO.freq = test::RX_FREQ;
    KELO.rps = MAKERPS(FSK, BW125, CR_4_5, 0, 0);
    queueFrame(std::vector<uint8_t>(MAX_LEN_FRAME, 0x77));
    os_radio(RADIO_TX);
    os_radio(RADIO_RST);
    ASSERT_EQ(reg(FSK_PAYLOAD_LENGTH), MAX_LEN_FRAME + 1);

    KELO.bcnChnl = 0xA5;  // the fields right after the frame buffer
    KELO.bcnRxsyms = 0x5A;
    const ostime_t window = openWindowSoon(MAKERPS(FSK, BW125, CR_4_5, 0, 0), 0);
    air.inject(fskDownlink(cycleAt(window) + sim::ms_to_cycles(1), {1, 2, 3, 4}));
    os_radio(RADIO_RX);
    runFor(sim::ms_to_cycles(50));

    EXPECT_EQ(KELO.dataLen, 0);
    EXPECT_EQ(KELO.rxtime, window);
    EXPECT_EQ(KELO.bcnChnl, 0xA5);
    EXPECT_EQ(KELO.bcnRxsyms, 0x5A);
    expectAsleepAfterOneJobRun();
}

} // namespace
