// USART1 through the library: the console's settings (115 200 baud 8N1 from
// the 72 MHz PCLK2), the baud divider for other clocks, and transmission.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/bus_pins.h"
#include "support/hal_test_board.h"
#include "case_name.h"

namespace {

// SetUp fills in the console settings but does not call HAL_UART_Init, so each test may change the
// kernel clock or the fields first.
class HalUartTest : public test::HalBoard {
protected:
    void SetUp() override
    {
        start_board_clocks();
        test::route_bus_pins();
        __HAL_RCC_USART1_CLK_ENABLE();
        huart.Instance = USART1;
        huart.Init.BaudRate = 115200;
        huart.Init.WordLength = UART_WORDLENGTH_8B;
        huart.Init.StopBits = UART_STOPBITS_1;
        huart.Init.Parity = UART_PARITY_NONE;
        huart.Init.Mode = UART_MODE_TX_RX;
        huart.Init.HwFlowCtl = UART_HWCONTROL_NONE;
        huart.Init.OverSampling = UART_OVERSAMPLING_16;
        huart.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
        huart.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
    }

    UART_HandleTypeDef huart{};
};

TEST_F(HalUartTest, ConsoleSettingsReachTheRegisters)
{
    ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);

    EXPECT_EQ(uint32_t(USART1->BRR), 625u) << "72 MHz / 115 200";
    const uint32_t cr1 = USART1->CR1;
    EXPECT_EQ(cr1 & (USART_CR1_UE | USART_CR1_TE | USART_CR1_RE), USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
    EXPECT_EQ(cr1 & (USART_CR1_M | USART_CR1_PCE | USART_CR1_OVER8), 0u) << "8 data bits, no parity, x16";
    EXPECT_EQ(uint32_t(USART1->CR2) & USART_CR2_STOP_Msk, 0u) << "1 stop bit";
    EXPECT_EQ(uint32_t(USART1->CR3) & (USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT), 0u);
    EXPECT_EQ(huart.gState, HAL_UART_STATE_READY);
}

TEST_F(HalUartTest, TransmitReturnsOnceTheBytesAreOnTheLine)
{
    ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);
    const uint8_t text[] = {'O', 'K', '\n'};
    const sim::cycles_t start = mcu.clock.now();

    // With HAL_MAX_DELAY the call waits as long as the frames take.
    ASSERT_EQ(HAL_UART_Transmit(&huart, text, 3, HAL_MAX_DELAY), HAL_OK);

    EXPECT_EQ(mcu.usart1.transmitted(), "OK\n");
    // Three frames of ten bits at 115 200 baud.
    EXPECT_GE(mcu.clock.now() - start, sim::periods_to_cycles(30, 115200));
    // TC set: the last frame has left the shift register, not just the data register.
    EXPECT_NE(uint32_t(USART1->ISR) & USART_ISR_TC, 0u);
}

struct BaudCase {
    uint32_t kernel_source;  // RCC_USART1CLKSOURCE_*
    uint32_t baud;
    uint32_t oversampling;
    // Expected BRR value for that clock, baud rate and oversampling.
    uint32_t brr;
};

// Prints the clock source as its raw value, with x8 or x16 from the oversampling field.
void PrintTo(const BaudCase& c, std::ostream* os)
{
    *os << c.baud << " baud, source " << c.kernel_source << (c.oversampling != 0u ? ", x8" : ", x16");
}

class HalUartBaudTest : public HalUartTest, public ::testing::WithParamInterface<BaudCase> {};

// The kernel clock is switched before HAL_UART_Init, so the divider is worked out from the new
// source: PCLK2 at 72 MHz or the HSI at 8 MHz.
TEST_P(HalUartBaudTest, DividerFollowsTheKernelClock)
{
    const BaudCase& c = GetParam();
    RCC_PeriphCLKInitTypeDef kernel{};
    kernel.PeriphClockSelection = RCC_PERIPHCLK_USART1;
    kernel.Usart1ClockSelection = c.kernel_source;
    ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&kernel), HAL_OK);
    huart.Init.BaudRate = c.baud;
    huart.Init.OverSampling = c.oversampling;

    ASSERT_EQ(HAL_UART_Init(&huart), HAL_OK);

    EXPECT_EQ(uint32_t(USART1->BRR), c.brr);
}

// PCLK2 at 9600 baud: 72 000 000 / 9600 = 7500 exactly. For x8 the divider 0x4E2 keeps its upper
// bits and its low four bits shift right by one, 2 becoming 1, giving 0x4E1.
INSTANTIATE_TEST_SUITE_P(
    Clocks, HalUartBaudTest,
    ::testing::Values(BaudCase{RCC_USART1CLKSOURCE_PCLK2, 115200, UART_OVERSAMPLING_16, 625},
                      BaudCase{RCC_USART1CLKSOURCE_PCLK2, 9600, UART_OVERSAMPLING_16, 7500},
                      BaudCase{RCC_USART1CLKSOURCE_HSI, 9600, UART_OVERSAMPLING_16, 833},  // 833.3 rounds down
                      BaudCase{RCC_USART1CLKSOURCE_HSI, 115200, UART_OVERSAMPLING_16, 69},  // 69.4
                      // x8: 72 MHz x 2 / 115 200 = 1250 = 0x4E2, fraction shifted right
                      BaudCase{RCC_USART1CLKSOURCE_PCLK2, 115200, UART_OVERSAMPLING_8, 0x4E1}),
    [](const ::testing::TestParamInfo<BaudCase>& info) {
        // Builds names such as 9600Baud_Hsi_X16 from the case's fields.
        const BaudCase& c = info.param;
        return test::case_name_f("%uBaud_%s_X%u", unsigned(c.baud),
                                 c.kernel_source == RCC_USART1CLKSOURCE_HSI ? "Hsi" : "Pclk2",
                                 c.oversampling == UART_OVERSAMPLING_8 ? 8u : 16u);
    });

// The failed Init leaves the handle unusable: the transmit is refused and nothing reaches the
// line.
TEST_F(HalUartTest, BaudRateOutOfReachIsAnError)
{
    huart.Init.BaudRate = 1000;  // divider 72 000 does not fit 16 bits
    EXPECT_EQ(HAL_UART_Init(&huart), HAL_ERROR);
    const uint8_t byte = 'x';
    EXPECT_NE(HAL_UART_Transmit(&huart, &byte, 1, 10), HAL_OK);
    EXPECT_TRUE(mcu.usart1.transmitted().empty());
}

} // namespace
