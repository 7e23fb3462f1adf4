// The radio driver's configuration of the SX1276, read back from the chip's
// registers: modem settings, frequency word, output power, what a reception
// sets up; the random pool drawn from the start-up noise; and the fatal
// stops for a chip or a request the driver cannot serve.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "radio_fixture.h"

namespace {

using namespace sim::sx1276;
using test::RadioFixture;

// Registers the driver writes that the chip model has no name for.
constexpr uint8_t REG_LNA = 0x0C;

class RadioConfig : public RadioFixture {};

struct ModemCase {
    const char* name;
    rps_t rps;
    uint8_t config1;
    uint8_t config2;
    uint8_t config3;
};

TEST_F(RadioConfig, ModemRegistersFollowTheRadioParameters)
{
    const ModemCase cases[] = {
        {"SF9 125k 4/5 CRC", MAKERPS(SF9, BW125, CR_4_5, 0, 0), 0x72, 0x94, 0x04},
        {"SF9 125k no CRC", MAKERPS(SF9, BW125, CR_4_5, 0, 1), 0x72, 0x90, 0x04},
        {"SF9 implicit 17", MAKERPS(SF9, BW125, CR_4_5, 17, 0), 0x73, 0x94, 0x04},
        {"SF7 250k 4/6", MAKERPS(SF7, BW250, CR_4_6, 0, 0), 0x84, 0x74, 0x04},
        {"SF8 500k 4/8", MAKERPS(SF8, BW500, CR_4_8, 0, 1), 0x98, 0x80, 0x04},
        {"SF10 125k 4/7", MAKERPS(SF10, BW125, CR_4_7, 0, 0), 0x76, 0xA4, 0x04},
        {"SF11 125k low rate", MAKERPS(SF11, BW125, CR_4_5, 0, 0), 0x72, 0xB4, 0x0C},
        {"SF12 125k low rate", MAKERPS(SF12, BW125, CR_4_5, 0, 1), 0x72, 0xC0, 0x0C},
        {"SF12 250k", MAKERPS(SF12, BW250, CR_4_5, 0, 1), 0x82, 0xC0, 0x04},
    };
    KELO.freq = test::RX_FREQ;
    for (const ModemCase& c : cases) {
        // Each case runs on one board: the reset at the end of the loop puts the chip back to
        // sleep, since starting while it is still receiving ends in the fatal stop.
        SCOPED_TRACE(c.name);
        KELO.rps = c.rps;
        os_radio(RADIO_RXON);
        // Across the cases, config1 differs by bandwidth and coding rate and gains 0x01 only with
        // an implicit header length (0x72 becomes 0x73), config2 loses 0x04 when the CRC is
        // switched off (0x94 becomes 0x90), and config3 gains 0x08 only for SF11 and SF12 at 125
        // kHz, not SF12 at 250 kHz.
        EXPECT_EQ(reg(LORA_MODEM_CONFIG1), c.config1);
        EXPECT_EQ(reg(LORA_MODEM_CONFIG2), c.config2);
        EXPECT_EQ(reg(LORA_MODEM_CONFIG3), c.config3);
        // The payload length register only matters in implicit header mode, so it is checked only
        // when the parameters carry a length.
        if (getIh(c.rps) != 0) {
            EXPECT_EQ(reg(LORA_PAYLOAD_LENGTH), getIh(c.rps));
        }
        os_radio(RADIO_RST);
    }
}

TEST_F(RadioConfig, FrequencyWordIsTruncatedToTheSynthesiserStep)
{
    const struct {
        uint32_t hz;
        std::array<uint8_t, 3> word;
    } cases[] = {
        {868100000, {0xD9, 0x06, 0x66}},
        {869525000, {0xD9, 0x61, 0x99}},  // 14 246 297.6 steps
        {864100000, {0xD8, 0x06, 0x66}},
    };
    KELO.rps = MAKERPS(SF7, BW125, CR_4_5, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        KELO.freq = c.hz;
        os_radio(RADIO_RXON);
        // The word counts synthesiser steps of 61.03515625 Hz, rounded down: 868 100 000 Hz is 14
        // 222 950.4 steps, so 14 222 950, which is 0xD90666.
        EXPECT_EQ(reg(REG_FRF_MSB), c.word[0]);
        EXPECT_EQ(reg(REG_FRF_MID), c.word[1]);
        EXPECT_EQ(reg(REG_FRF_LSB), c.word[2]);
        os_radio(RADIO_RST);
    }
}

TEST_F(RadioConfig, OutputPowerIsClampedToTheBoostRange)
{
    const struct {
        s1_t dbm;
        uint8_t paConfig;
    } cases[] = {{27, 0x8F}, {16, 0x8F}, {15, 0x8F}, {14, 0x8E}, {2, 0x82}, {1, 0x82}, {0, 0x82}, {-5, 0x82}};
    KELO.freq = 868100000;
    KELO.rps = MAKERPS(SF7, BW125, CR_4_5, 0, 0);
    KELO.dataLen = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.dbm));
        KELO.txpow = c.dbm;
        // PaDac 0: only the driver's own setting can bring bit 2 back.
        chip->poke(REG_PA_DAC, 0x80);
        os_radio(RADIO_TX);
        // The low four bits follow the requested power clamped to 2..15 dBm: 14 gives 0x8E, while
        // 27 and 16 stop at 0x8F and 1, 0 and -5 stop at 0x82.
        EXPECT_EQ(reg(REG_PA_CONFIG), c.paConfig);
        EXPECT_EQ(reg(REG_PA_DAC), 0x84) << "RegPaDac at 0x4D, reserved bits kept";
        os_radio(RADIO_RST);
    }
}

TEST_F(RadioConfig, ReceptionListensForDownlinksOnly)
{
    KELO.freq = test::RX_FREQ;
    KELO.rps = MAKERPS(SF12, BW125, CR_4_5, 0, 1);
    KELO.rxsyms = 9;
    os_radio(RADIO_RXON);
    EXPECT_EQ(chip->mode(), MODE_RX_CONTINUOUS);
    EXPECT_NE(reg(LORA_INVERT_IQ) & 0x40, 0) << "inverted I/Q";
    EXPECT_EQ(reg(LORA_SYNC_WORD), 0x34);
    EXPECT_EQ(reg(LORA_PAYLOAD_MAX_LENGTH), MAX_LEN_FRAME);
    EXPECT_EQ(reg(LORA_SYMB_TIMEOUT_LSB), 9);
    EXPECT_EQ(reg(REG_LNA), 0x21);
    // The stop below only changes the mode, so this mask set by the scan must still be there
    // afterwards.
    EXPECT_EQ(reg(LORA_IRQ_FLAGS_MASK), 0xBF) << "scanning: reception done only";
    // Antenna switch: PB13 receive path on, PB12 transmit path off.
    EXPECT_TRUE(mcu.gpiob.level(13));
    EXPECT_FALSE(mcu.gpiob.level(12));

    os_radio(RADIO_RST);
    EXPECT_EQ(chip->mode(), MODE_SLEEP);
    EXPECT_TRUE(chip->lora());
    // This reads the mask again after the stop.
    EXPECT_EQ(reg(LORA_IRQ_FLAGS_MASK), 0xBF) << "a stop changes the mode alone";
}

TEST_F(RadioConfig, OutOfRangeRequestsDoNothingButTakeTheLock)
{
    // Invalid modes must cause no register traffic at all, so the test counts SPI bytes before and
    // after them.
    const uint64_t before = mcu.spi1.bytes();
    for (u1_t mode : {4, 7, 255}) {
        os_radio(mode);
    }
    EXPECT_EQ(mcu.spi1.bytes(), before);
    // PRIMASK back at 0 shows that each call released the interrupt lock it took.
    EXPECT_EQ(__get_PRIMASK(), 0u) << "lock released";
}

std::array<uint8_t, 16> aesEncrypt(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& in)
{
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::array<uint8_t, 16> out{};
    int n = 0;
    // ECB on a single block with padding off is one raw AES block operation, which is what the
    // driver's pool refill is compared against.
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), 16);
    return out;
}

std::array<uint8_t, 16> aesDecrypt(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& in)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::array<uint8_t, 16> out{};
    int n = 0;
    // This is the inverse of aesEncrypt: it recovers the noise pool that the first refill
    // encrypted.
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), 16);
    return out;
}

TEST_F(RadioConfig, RandomBytesComeInEncryptedBlocksChainedFromTheNoise)
{
    // The pool is encrypted under whatever key the AES buffers hold: the
    // test loads one before each refill.
    const std::array<uint8_t, 16> key = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                                         0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    const uint64_t spiBefore = mcu.spi1.bytes();
    std::array<uint8_t, 16> first{};
    std::array<uint8_t, 16> second{};
    // The key is loaded again before the second refill, following the comment above that each
    // refill uses whatever the AES buffers hold at that moment.
    std::memcpy(AESkey, key.data(), 16);
    for (auto& b : first) {
        b = radio_rand1();
    }
    std::memcpy(AESkey, key.data(), 16);
    for (auto& b : second) {
        b = radio_rand1();
    }
    EXPECT_EQ(mcu.spi1.bytes(), spiBefore) << "no register access after start-up";

    // Calls 1-16: one block, the encryption of the noise pool marked used up.
    const std::array<uint8_t, 16> pool = aesDecrypt(key, first);
    // Byte 0 of the pool is its use index, and it reads 16 here because all sixteen bytes were
    // drawn before it was encrypted.
    EXPECT_EQ(pool[0], 16);
    EXPECT_NE(std::vector<uint8_t>(pool.begin() + 1, pool.end()), std::vector<uint8_t>(15, 0)) << "noise, not zeros";
    // Call 17 encrypts the first block with its index byte back at 16.
    std::array<uint8_t, 16> chained = first;
    chained[0] = 16;
    EXPECT_EQ(second, aesEncrypt(key, chained));
}

class RadioFatal : public RadioFixture {};

TEST_F(RadioFatal, StartingWhileTheChipIsBusyStopsAtTheModeCheck)
{
    KELO.freq = test::RX_FREQ;
    KELO.rps = MAKERPS(SF9, BW125, CR_4_5, 0, 1);
    os_radio(RADIO_RXON);
    KELO.rxtime = os_getTime() + 100;
    // Two SPI bytes are one register access, an address byte and a data byte, so the driver reads
    // RegOpMode, sees the chip is not asleep and stops before writing anything.
    EXPECT_EQ(expectFatalStop([] { os_radio(RADIO_RX); }), 2u) << "RegOpMode read, nothing else";
    // The scan started above keeps running because the refused request changed nothing.
    EXPECT_EQ(chip->mode(), MODE_RX_CONTINUOUS);
}

TEST_F(RadioFatal, TransmittingWhileTheChipIsBusyStopsAtTheModeCheck)
{
    KELO.freq = test::RX_FREQ;
    KELO.rps = MAKERPS(SF9, BW125, CR_4_5, 0, 1);
    os_radio(RADIO_RXON);
    EXPECT_EQ(expectFatalStop([] { os_radio(RADIO_TX); }), 2u);
    EXPECT_EQ(chip->mode(), MODE_RX_CONTINUOUS);
}

TEST_F(RadioFatal, ContinuousFskReceptionStops)
{
    KELO.freq = test::RX_FREQ;
    KELO.rps = MAKERPS(FSK, BW125, CR_4_5, 0, 0);
    // FSK with continuous reception is refused, and the chip, never started, stays asleep.
    EXPECT_EQ(expectFatalStop([] { os_radio(RADIO_RXON); }), 2u);
    EXPECT_EQ(chip->mode(), MODE_SLEEP);
}

TEST_F(RadioFatal, UnknownBandwidthStopsBeforeTheModemIsConfigured)
{
    KELO.freq = test::RX_FREQ;
    KELO.rps = MAKERPS(SF9, BWrfu, CR_4_5, 0, 0);
    // This snapshot shows that the stop comes before any modem register is written, and no frame
    // reaches the air either.
    const uint8_t config1 = reg(LORA_MODEM_CONFIG1);
    expectFatalStop([] { os_radio(RADIO_TX); });
    EXPECT_EQ(reg(LORA_MODEM_CONFIG1), config1);
    EXPECT_TRUE(chip->transmissions().empty());
}

class RadioWithoutChip : public RadioFixture {
protected:
    // Without a chip no radio_init runs in the fixture, so the test calls it itself and sees it
    // fail.
    RadioWithoutChip() : RadioFixture(false) {}
};

TEST_F(RadioWithoutChip, WrongVersionStopsBeforeAnythingIsConfigured)
{
    // Nothing answers on the bus: the version reads 0xFF.
    // Sleep (read and write of RegOpMode), the version read, then nothing.
    EXPECT_EQ(expectFatalStop([] { radio_init(); }), 6u);
}

} // namespace
