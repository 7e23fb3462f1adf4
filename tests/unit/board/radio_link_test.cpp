// The radio driver's transmissions and receptions over the simulated air:
// what goes on the air, the times the driver records for the MAC engine
// (end of transmission, time of a received frame), the frame and signal
// figures it copies, and the engine's job run once per operation with the
// chip left asleep.
#include <gtest/gtest.h>

#include <vector>

#include "radio_fixture.h"
#include "case_name.h"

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

// SF7 is 1 in sf_t: spreading factor = value + 6.
std::string sf_name(sf_t sf)
{
    return "Sf" + std::to_string(int(sf) + 6);
}

INSTANTIATE_TEST_SUITE_P(Sf7AndSf12, RadioLoraTx, ::testing::Values(TxCase{SF7, 1974}, TxCase{SF12, 47451}),
                         [](const ::testing::TestParamInfo<TxCase>& info) { return sf_name(info.param.sf); });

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
                                           RxCase{SF12, BW250, 0}),
                         [](const ::testing::TestParamInfo<RxCase>& info) {
                             return sf_name(info.param.sf) + "Bw" + std::to_string(125 << info.param.bw);
                         });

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
                                           SignalCase{133.0, 40, -21, 0xF8, -8}),   // SNR -2 dB
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return test::case_name_f("PathLoss%.0fdB", info.param.pathLossDb);
                         });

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
    // The time-out shows; the line's own interrupt waits for the lock.
    hal_disableIRQs();
    chip->poke(FSK_IRQ_FLAGS1, FSK1_TIMEOUT);
    HAL_GPIO_EXTI_Callback(DIO2_Pin);
    EXPECT_EQ(chip->mode(), MODE_SLEEP);
    hal_enableIRQs();
}

// Variable-length FSK: the chip takes a frame up to its payload length
// register and puts the length byte first in the FIFO. The reception sets
// that register to the frame buffer's size, whatever the last transmission
// left there, and takes the frame's length from the FIFO.
struct FskRxCase {
    const char* name;
    u1_t uplinkLength;  // an FSK transmission before the window; 0: none
    u1_t downlinkLength;
};

class RadioFskRx : public RadioLink, public ::testing::WithParamInterface<FskRxCase> {};

TEST_P(RadioFskRx, FskReceptionCopiesThePayloadLengthFromTheFifo)
{
    const FskRxCase c = GetParam();
    if (c.uplinkLength != 0) {
        KELO.freq = test::RX_FREQ;
        KELO.rps = MAKERPS(FSK, BW125, CR_4_5, 0, 0);
        queueFrame(std::vector<uint8_t>(c.uplinkLength, 0x77));
        os_radio(RADIO_TX);
        os_radio(RADIO_RST);
        ASSERT_EQ(reg(FSK_PAYLOAD_LENGTH), c.uplinkLength + 1);
    }
    std::vector<uint8_t> payload(c.downlinkLength);
    for (size_t i = 0; i < payload.size(); i++) {
        payload[i] = static_cast<uint8_t>(0xA0 + i);
    }
    KELO.rssi = 33;
    KELO.snr = 9;
    const ostime_t window = openWindowSoon(MAKERPS(FSK, BW125, CR_4_5, 0, 0), 0);
    air.inject(fskDownlink(cycleAt(window) + sim::ms_to_cycles(1), payload));
    os_radio(RADIO_RX);
    EXPECT_EQ(reg(FSK_PREAMBLE_DETECT), 0xAA);
    EXPECT_EQ(reg(FSK_PAYLOAD_LENGTH), MAX_LEN_FRAME) << "the longest frame the buffer holds";
    runFor(sim::ms_to_cycles(50));

    const sim::Transmission& heard = air.log().back();
    ASSERT_EQ(KELO.dataLen, payload.size());
    EXPECT_EQ(std::vector<uint8_t>(KELO.frame, KELO.frame + KELO.dataLen), payload);
    EXPECT_EQ(u4_t(KELO.rxtime), tickAt(heard.end));
    EXPECT_EQ(KELO.rssi, 0);
    EXPECT_EQ(KELO.snr, 0);
    expectAsleepAfterOneJobRun();
}

// The longest that fits the FIFO with its length byte is 63 bytes.
INSTANTIATE_TEST_SUITE_P(Lengths, RadioFskRx,
                         ::testing::Values(FskRxCase{"SixBytesAfterStartUp", 0, 6},
                                           FskRxCase{"SixBytesAfterAShorterUplink", 3, 6},
                                           FskRxCase{"FortyBytesAfterAShorterUplink", 12, 40},
                                           FskRxCase{"SixtyThreeBytesAfterAFullUplink", MAX_LEN_FRAME, 63}),
                         [](const auto& info) { return std::string(info.param.name); });

// A misbehaving chip shows a payload ready whose length byte says nothing
// or more than the frame buffer holds: nothing received, nothing written
// past the buffer, the window's time kept.
class RadioFskLength : public RadioLink, public ::testing::WithParamInterface<u1_t> {};

TEST_P(RadioFskLength, BeyondTheFrameBufferOrZeroCountsAsNothingReceived)
{
    KELO.bcnChnl = 0xA5;  // the fields right after the frame buffer
    KELO.bcnRxsyms = 0x5A;
    KELO.dataLen = 0;
    const ostime_t window = openWindowSoon(MAKERPS(FSK, BW125, CR_4_5, 0, 0), 0);
    os_radio(RADIO_RX);
    std::vector<uint8_t> fifo(sim::sx1276::FSK_FIFO_BYTES, 0x33);
    fifo[0] = GetParam();
    hal_disableIRQs();
    chip->poke_fifo(fifo);
    chip->poke(FSK_IRQ_FLAGS2, FSK2_PAYLOAD_READY);
    hal_enableIRQs();
    runFor(sim::ms_to_cycles(5));

    EXPECT_EQ(KELO.dataLen, 0);
    EXPECT_EQ(KELO.rxtime, window);
    EXPECT_EQ(KELO.bcnChnl, 0xA5);
    EXPECT_EQ(KELO.bcnRxsyms, 0x5A);
    expectAsleepAfterOneJobRun();
}

INSTANTIATE_TEST_SUITE_P(LengthBytes, RadioFskLength, ::testing::Values(0, MAX_LEN_FRAME + 1, 255),
                         [](const auto& info) { return "Length" + std::to_string(info.param); });

// A spurious edge on a DIO line (crosstalk, a bouncing line) runs the radio
// interrupt with no flag of the chip's operation set: nothing is recorded,
// the chip keeps doing what it does and the engine's job does not run
// early; the operation still ends as it should.
struct SpuriousCase {
    const char* name;
    u1_t op;  // RADIO_TX, RADIO_RX, RADIO_RXON, or RADIO_RST: asleep
    rps_t rps;
};

class RadioSpuriousEdge : public RadioLink, public ::testing::WithParamInterface<SpuriousCase> {};

TEST_P(RadioSpuriousEdge, DoesNothing)
{
    const SpuriousCase c = GetParam();
    KELO.txpow = 14;
    queueFrame(std::vector<uint8_t>(12, 0x42));
    const ostime_t window = openWindowSoon(c.rps, 8);
    os_radio(c.op);
    const sim::sx1276::Mode mode = chip->mode();
    const uint8_t opMode = reg(REG_OP_MODE);
    const kelo_t before = KELO;
    for (int dio = 0; dio < 3; dio++) {
        chip->pulse_dio(dio);
        mcu.clock.advance_by(TICK);
        (void)hal_ticks();  // the interrupt is taken at a register access
    }
    EXPECT_EQ(chip->mode(), mode);
    EXPECT_EQ(reg(REG_OP_MODE), opMode);
    EXPECT_EQ(std::memcmp(&before, &KELO, sizeof KELO), 0) << "the record changed";
    // Each edge reached the radio's handler through its line's vector.
    EXPECT_EQ(mcu.cpu.handler_runs(sim::EXC_IRQ0 + EXTI3_IRQn), 1u);
    EXPECT_EQ(mcu.cpu.handler_runs(sim::EXC_IRQ0 + EXTI15_10_IRQn), 2u);

    runFor(sim::ms_to_cycles(200));
    if (c.op == RADIO_RST || c.op == RADIO_RXON) {
        EXPECT_EQ(test::g_jobRuns.count, 0);
        EXPECT_EQ(chip->mode(), mode);
    } else if (c.op == RADIO_TX) {
        EXPECT_EQ(u4_t(KELO.txend), tickAt(air.log().back().end) - (getSf(c.rps) == FSK ? 0 : 1));
        expectAsleepAfterOneJobRun();
    } else {
        EXPECT_EQ(KELO.rxtime, window);
        EXPECT_EQ(KELO.dataLen, 0) << "timed out";
        expectAsleepAfterOneJobRun();
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, RadioSpuriousEdge,
    ::testing::Values(SpuriousCase{"Asleep", RADIO_RST, MAKERPS(SF7, BW125, CR_4_5, 0, 0)},
                      SpuriousCase{"LoraTransmitting", RADIO_TX, MAKERPS(SF7, BW125, CR_4_5, 0, 0)},
                      SpuriousCase{"LoraReceivingOnce", RADIO_RX, MAKERPS(SF9, BW125, CR_4_5, 0, 1)},
                      SpuriousCase{"LoraScanning", RADIO_RXON, MAKERPS(SF9, BW125, CR_4_5, 0, 1)},
                      SpuriousCase{"FskTransmitting", RADIO_TX, MAKERPS(FSK, BW125, CR_4_5, 0, 0)},
                      SpuriousCase{"FskReceiving", RADIO_RX, MAKERPS(FSK, BW125, CR_4_5, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
