// SPI1 through the library: the board's settings (master, mode 0, 8-bit
// frames, /64, software NSS with NSS pulses) and full-duplex exchanges with
// a device on the bus.
#include <gtest/gtest.h>

#include <vector>

#include "support/bus_pins.h"
#include "support/hal_test_board.h"

namespace {

// Answers each byte with the next of a script and records what it got.
class ScriptedDevice : public sim::SpiDevice {
public:
    // Takes the script by value and moves it in.
    explicit ScriptedDevice(std::vector<uint8_t> answers) : answers_(std::move(answers)) {}

    // Records the byte first, then answers; once the script is used up every further byte is
    // answered with 0x00.
    uint8_t exchange(uint8_t out) override
    {
        received.push_back(out);
        return next_ < answers_.size() ? answers_[next_++] : 0x00;
    }

    // Every byte the master clocked out, in order, including those past the end of the script.
    std::vector<uint8_t> received;

private:
    std::vector<uint8_t> answers_;
    // Index of the next answer; it stops advancing once the script runs out.
    std::size_t next_ = 0;
};

// SetUp runs HAL_SPI_Init only; the peripheral stays disabled until the first transfer sets SPE.
class HalSpiTest : public test::HalBoard {
protected:
    void SetUp() override
    {
        start_board_clocks();
        test::route_bus_pins();
        __HAL_RCC_SPI1_CLK_ENABLE();
        hspi.Instance = SPI1;
        hspi.Init.Mode = SPI_MODE_MASTER;
        hspi.Init.Direction = SPI_DIRECTION_2LINES;
        hspi.Init.DataSize = SPI_DATASIZE_8BIT;
        hspi.Init.CLKPolarity = SPI_POLARITY_LOW;
        hspi.Init.CLKPhase = SPI_PHASE_1EDGE;
        hspi.Init.NSS = SPI_NSS_SOFT;
        // Divide by 64 of the 72 MHz PCLK2 gives a 1.125 MHz clock, which the register shows as BR
        // field 5.
        hspi.Init.BaudRatePrescaler = SPI_BAUDRATEPRESCALER_64;
        hspi.Init.FirstBit = SPI_FIRSTBIT_MSB;
        hspi.Init.TIMode = SPI_TIMODE_DISABLE;
        hspi.Init.CRCCalculation = SPI_CRCCALCULATION_DISABLE;
        hspi.Init.CRCPolynomial = 7;
        hspi.Init.CRCLength = SPI_CRC_LENGTH_DATASIZE;
        // Pulse mode shows up as the NSSP bit in CR2.
        hspi.Init.NSSPMode = SPI_NSS_PULSE_ENABLE;
        ASSERT_EQ(HAL_SPI_Init(&hspi), HAL_OK);
    }

    SPI_HandleTypeDef hspi{};
};

TEST_F(HalSpiTest, BoardSettingsReachTheControlRegisters)
{
    const uint32_t cr1 = SPI1->CR1;
    EXPECT_NE(cr1 & SPI_CR1_MSTR, 0u);
    EXPECT_NE(cr1 & SPI_CR1_SSM, 0u) << "software slave select";
    EXPECT_NE(cr1 & SPI_CR1_SSI, 0u) << "held deselected, else a mode fault";
    EXPECT_EQ((cr1 & SPI_CR1_BR_Msk) >> SPI_CR1_BR_Pos, 5u) << "PCLK2 / 64";
    EXPECT_EQ(cr1 & (SPI_CR1_CPOL | SPI_CR1_CPHA), 0u) << "mode 0";
    EXPECT_EQ(cr1 & (SPI_CR1_LSBFIRST | SPI_CR1_CRCEN | SPI_CR1_BIDIMODE | SPI_CR1_RXONLY), 0u);
    EXPECT_EQ(cr1 & SPI_CR1_SPE, 0u) << "enabled by the first transfer";

    const uint32_t cr2 = SPI1->CR2;
    EXPECT_EQ((cr2 & SPI_CR2_DS_Msk) >> SPI_CR2_DS_Pos, 7u) << "8-bit frames";
    // FRXTH set makes the receive flag rise on a single byte, matching the 8-bit frames.
    EXPECT_NE(cr2 & SPI_CR2_FRXTH, 0u);
    EXPECT_NE(cr2 & SPI_CR2_NSSP, 0u);
    EXPECT_EQ(cr2 & (SPI_CR2_SSOE | SPI_CR2_FRF), 0u);
}

TEST_F(HalSpiTest, OneByteExchangeReturnsTheDevicesAnswer)
{
    ScriptedDevice radio({0x5A});
    mcu.spi1.attach(&radio);
    uint8_t out = 0x42;
    uint8_t in = 0;

    const sim::cycles_t start = mcu.clock.now();
    EXPECT_EQ(HAL_SPI_TransmitReceive(&hspi, &out, &in, 1, HAL_MAX_DELAY), HAL_OK);

    EXPECT_EQ(radio.received, std::vector<uint8_t>{0x42});
    EXPECT_EQ(in, 0x5A);
    // SPE is now set: the transfer enabled the peripheral and left it on.
    EXPECT_NE(uint32_t(SPI1->CR1) & SPI_CR1_SPE, 0u);
    EXPECT_EQ(uint32_t(SPI1->SR) & SPI_SR_BSY, 0u) << "the frame is over on return";
    // Eight clocks at 72 MHz / 64.
    EXPECT_GE(mcu.clock.now() - start, sim::periods_to_cycles(8, 72'000'000 / 64));
}

// Six exchanges in one call; OVR staying clear shows each received byte was read before the next
// arrived, so no answer slides into a later slot.
TEST_F(HalSpiTest, BurstKeepsEachAnswerWithItsByte)
{
    ScriptedDevice radio({0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
    mcu.spi1.attach(&radio);
    uint8_t out[6] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86};
    uint8_t in[6] = {};

    ASSERT_EQ(HAL_SPI_TransmitReceive(&hspi, out, in, 6, 100), HAL_OK);

    EXPECT_EQ(radio.received, (std::vector<uint8_t>{0x81, 0x82, 0x83, 0x84, 0x85, 0x86}));
    EXPECT_EQ(std::vector<uint8_t>(in, in + 6), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    EXPECT_EQ(uint32_t(SPI1->SR) & SPI_SR_OVR, 0u);
}

// Had the first call left its byte in the receive FIFO, the second would return 0xA0 again instead
// of 0xA1.
TEST_F(HalSpiTest, ConsecutiveExchangesStayInStep)
{
    ScriptedDevice radio({0xA0, 0xA1});
    mcu.spi1.attach(&radio);
    uint8_t out = 0x01;
    uint8_t in = 0;
    ASSERT_EQ(HAL_SPI_TransmitReceive(&hspi, &out, &in, 1, HAL_MAX_DELAY), HAL_OK);
    EXPECT_EQ(in, 0xA0);
    out = 0x02;
    ASSERT_EQ(HAL_SPI_TransmitReceive(&hspi, &out, &in, 1, HAL_MAX_DELAY), HAL_OK);
    EXPECT_EQ(in, 0xA1) << "no stale byte left in the receive FIFO";
}

// A zero length and a null transmit buffer are both refused, and the handle is left READY for
// later transfers.
TEST_F(HalSpiTest, EmptyTransferIsRefused)
{
    uint8_t byte = 0;
    EXPECT_EQ(HAL_SPI_TransmitReceive(&hspi, &byte, &byte, 0, 10), HAL_ERROR);
    EXPECT_EQ(HAL_SPI_TransmitReceive(&hspi, nullptr, &byte, 1, 10), HAL_ERROR);
    EXPECT_EQ(hspi.State, HAL_SPI_STATE_READY);
}

} // namespace
