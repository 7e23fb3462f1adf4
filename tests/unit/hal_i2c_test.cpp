// I2C1 through the library: the board's settings, the display probe, and
// memory writes as single transactions, including the ones a device cuts
// short by not acknowledging.
#include <gtest/gtest.h>

#include <vector>

#include "support/bus_pins.h"
#include "support/hal_test_board.h"
#include "case_name.h"

namespace {

// A write-only device that records each transaction and acknowledges the
// first `acked_bytes` data bytes of each (all by default).
class RecordingDevice : public sim::I2cDevice {
public:
    bool start(bool read) override
    {
        transactions.emplace_back();
        return !read;
    }
    bool write(uint8_t byte) override
    {
        transactions.back().push_back(byte);
        return transactions.back().size() <= acked_bytes;
    }
    uint8_t read() override { return 0xFF; }
    void stop() override { ++stops; }

    std::vector<std::vector<uint8_t>> transactions;
    std::size_t acked_bytes = SIZE_MAX;
    int stops = 0;
};

constexpr uint16_t DISPLAY = 0x78;  // 0x3C shifted left

class HalI2cTest : public test::HalBoard {
protected:
    void SetUp() override
    {
        start_board_clocks();
        test::route_bus_pins();
        __HAL_RCC_I2C1_CLK_ENABLE();
        hi2c.Instance = I2C1;
        hi2c.Init.Timing = 0x2000090E;
        hi2c.Init.OwnAddress1 = 0;
        hi2c.Init.AddressingMode = I2C_ADDRESSINGMODE_7BIT;
        hi2c.Init.DualAddressMode = I2C_DUALADDRESS_DISABLE;
        hi2c.Init.OwnAddress2 = 0;
        hi2c.Init.OwnAddress2Masks = I2C_OA2_NOMASK;
        hi2c.Init.GeneralCallMode = I2C_GENERALCALL_DISABLE;
        hi2c.Init.NoStretchMode = I2C_NOSTRETCH_DISABLE;
        ASSERT_EQ(HAL_I2C_Init(&hi2c), HAL_OK);
        ASSERT_EQ(HAL_I2CEx_ConfigAnalogFilter(&hi2c, I2C_ANALOGFILTER_ENABLE), HAL_OK);
        ASSERT_EQ(HAL_I2CEx_ConfigDigitalFilter(&hi2c, 0), HAL_OK);
    }

    bool bus_busy() { return (uint32_t(I2C1->ISR) & I2C_ISR_BUSY) != 0u; }

    I2C_HandleTypeDef hi2c{};
    RecordingDevice display;
};

TEST_F(HalI2cTest, BoardSettingsReachTheRegisters)
{
    EXPECT_EQ(uint32_t(I2C1->TIMINGR), 0x2000090Eu);
    const uint32_t cr1 = I2C1->CR1;
    EXPECT_NE(cr1 & I2C_CR1_PE, 0u);
    EXPECT_EQ(cr1 & I2C_CR1_ANFOFF, 0u) << "analog filter on";
    EXPECT_EQ(cr1 & I2C_CR1_DNF_Msk, 0u) << "digital filter off";
    EXPECT_EQ(cr1 & (I2C_CR1_NOSTRETCH | I2C_CR1_GCEN), 0u);
    EXPECT_EQ(uint32_t(I2C1->OAR2) & I2C_OAR2_OA2EN, 0u);
    EXPECT_EQ(uint32_t(I2C1->CR2) & I2C_CR2_ADD10, 0u);
}

TEST_F(HalI2cTest, FilterChangesKeepThePeripheralEnabled)
{
    ASSERT_EQ(HAL_I2CEx_ConfigDigitalFilter(&hi2c, 5), HAL_OK);
    ASSERT_EQ(HAL_I2CEx_ConfigAnalogFilter(&hi2c, I2C_ANALOGFILTER_DISABLE), HAL_OK);
    const uint32_t cr1 = I2C1->CR1;
    EXPECT_EQ((cr1 & I2C_CR1_DNF_Msk) >> I2C_CR1_DNF_Pos, 5u);
    EXPECT_NE(cr1 & I2C_CR1_ANFOFF, 0u);
    EXPECT_NE(cr1 & I2C_CR1_PE, 0u);
}

TEST_F(HalI2cTest, ProbeFindsTheDisplayAndMissesAnEmptyAddress)
{
    mcu.i2c1.attach(0x3C, &display);
    EXPECT_EQ(HAL_I2C_IsDeviceReady(&hi2c, DISPLAY, 5, 1000), HAL_OK);
    EXPECT_EQ(display.stops, 1) << "the probe ends with a stop";

    EXPECT_EQ(HAL_I2C_IsDeviceReady(&hi2c, 0x7A, 5, 1000), HAL_ERROR);
    EXPECT_FALSE(bus_busy());
    EXPECT_EQ(hi2c.State, HAL_I2C_STATE_READY);
}

// Memory writes of several lengths, each one transaction: the control byte
// as memory address, then the data.
class HalI2cWriteTest : public HalI2cTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(HalI2cWriteTest, MemoryWriteIsOneTransaction)
{
    mcu.i2c1.attach(0x3C, &display);
    std::vector<uint8_t> data(GetParam());
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7);
    }

    ASSERT_EQ(HAL_I2C_Mem_Write(&hi2c, DISPLAY, 0x40, I2C_MEMADD_SIZE_8BIT, data.data(), uint16_t(data.size()), 1000),
              HAL_OK);

    ASSERT_EQ(display.transactions.size(), 1u);
    std::vector<uint8_t> expected{0x40};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(display.transactions[0], expected);
    EXPECT_EQ(display.stops, 1);
    EXPECT_FALSE(bus_busy());
}

// 1 byte; a full 255-byte block; and lengths that need RELOAD between
// blocks (the display's 1024-byte frame buffer among them).
INSTANTIATE_TEST_SUITE_P(Lengths, HalI2cWriteTest, ::testing::Values(1, 255, 256, 600, 1024),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

TEST_F(HalI2cTest, NackEndsTheTransferWithAStopAndAnError)
{
    display.acked_bytes = 3;  // control byte and two data bytes
    mcu.i2c1.attach(0x3C, &display);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c, DISPLAY, 0x40, I2C_MEMADD_SIZE_8BIT, data, 8, 10), HAL_ERROR);

    EXPECT_EQ(display.stops, 1);
    EXPECT_FALSE(bus_busy());
    EXPECT_NE(hi2c.ErrorCode & HAL_I2C_ERROR_AF, 0u);
    EXPECT_EQ(hi2c.State, HAL_I2C_STATE_READY);

    // The next transfer starts clean: no byte of the failed one left over.
    display.acked_bytes = SIZE_MAX;
    uint8_t next[2] = {0xAA, 0xBB};
    EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c, DISPLAY, 0x00, I2C_MEMADD_SIZE_8BIT, next, 2, 10), HAL_OK);
    ASSERT_EQ(display.transactions.size(), 2u);
    EXPECT_EQ(display.transactions[1], (std::vector<uint8_t>{0x00, 0xAA, 0xBB}));
}

TEST_F(HalI2cTest, WriteToNobodyFailsWithoutHanging)
{
    uint8_t data[4] = {1, 2, 3, 4};
    const sim::cycles_t start = mcu.clock.now();

    EXPECT_EQ(HAL_I2C_Mem_Write(&hi2c, DISPLAY, 0x40, I2C_MEMADD_SIZE_8BIT, data, 4, HAL_MAX_DELAY), HAL_ERROR);

    EXPECT_LT(mcu.clock.now() - start, sim::ms_to_cycles(2)) << "ended by the NACK, not by a timeout";
    EXPECT_FALSE(bus_busy());
}

} // namespace
