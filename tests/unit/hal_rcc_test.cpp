// Clock set-up through the library: the board's clock tree as the clock
// controller ends up running it, and the changes the library must refuse.
#include <gtest/gtest.h>

#include "support/hal_test_board.h"

namespace {

// Each test brings the clocks up itself: most through start_board_clocks, one through HAL_Init
// alone and one with no set-up at all, so each starts from the state it checks.
class HalRccTest : public test::HalBoard {};

// Masks one CFGR field and shifts it down to a small number, so that PPRE1 reads as 4 and not as
// its bits in place.
uint32_t cfgr_field(uint32_t mask, uint32_t pos)
{
    return (uint32_t(RCC->CFGR) & mask) >> pos;
}

TEST_F(HalRccTest, BoardClockTreeRunsAt72MHz)
{
    start_board_clocks();

    // PCLK1 is half of HCLK, yet the APB1 timer clock reads 72 MHz: twice PCLK1, as timers get
    // when their bus prescaler is not 1.
    EXPECT_EQ(mcu.rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(mcu.rcc.hclk_hz(), 72'000'000u);
    EXPECT_EQ(mcu.rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(mcu.rcc.tim_apb1_hz(), 72'000'000u);
    EXPECT_EQ(mcu.rcc.pclk2_hz(), 72'000'000u);
    EXPECT_EQ(mcu.rcc.usart1_hz(), 72'000'000u);
    EXPECT_EQ(mcu.rcc.i2c1_hz(), 8'000'000u);

    EXPECT_EQ(cfgr_field(RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos), 2u) << "system clock from the PLL";
    // With PREDIV reading 0 (divide by 1) below, x9 reaching 72 MHz puts the PLL input at 8 MHz.
    EXPECT_EQ(cfgr_field(RCC_CFGR_PLLMUL_Msk, RCC_CFGR_PLLMUL_Pos), 7u) << "x9";
    EXPECT_EQ(uint32_t(RCC->CFGR) & RCC_PLLSOURCE_HSE, RCC_PLLSOURCE_HSE);
    EXPECT_EQ(uint32_t(RCC->CFGR2) & RCC_CFGR2_PREDIV_Msk, 0u);
    EXPECT_EQ(cfgr_field(RCC_CFGR_HPRE_Msk, RCC_CFGR_HPRE_Pos), 0u) << "AHB /1";
    EXPECT_EQ(cfgr_field(RCC_CFGR_PPRE1_Msk, RCC_CFGR_PPRE1_Pos), 4u) << "APB1 /2";
    EXPECT_EQ(cfgr_field(RCC_CFGR_PPRE2_Msk, RCC_CFGR_PPRE2_Pos), 0u) << "APB2 /1";
    EXPECT_EQ((uint32_t(RCC->CR) & RCC_CR_HSITRIM_Msk) >> RCC_CR_HSITRIM_Pos, 16u);
    EXPECT_EQ(uint32_t(RCC->CFGR3) & RCC_CFGR3_USART1SW_Msk, 0u) << "USART1 from PCLK2";
    EXPECT_EQ(uint32_t(RCC->CFGR3) & RCC_CFGR3_I2C1SW_Msk, 0u) << "I2C1 from HSI";

    // Two wait states for the 72 MHz clock, with the prefetch buffer on.
    EXPECT_EQ(mcu.flash.latency(), 2u);
    EXPECT_NE(uint32_t(FLASH->ACR) & FLASH_ACR_PRFTBE, 0u);

    EXPECT_EQ(SystemCoreClock, 72'000'000u);
    // SysTick counts LOAD + 1 cycles a tick, so 72 000 000 / 1000 - 1 = 71 999.
    EXPECT_EQ(uint32_t(SysTick->LOAD), 71'999u) << "1 kHz tick from the new clock";
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 72'000'000u);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 36'000'000u);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 72'000'000u);
    EXPECT_EQ(HAL_RCCEx_GetPeriphCLKFreq(RCC_PERIPHCLK_USART1), 72'000'000u);
    EXPECT_EQ(HAL_RCCEx_GetPeriphCLKFreq(RCC_PERIPHCLK_I2C1), 8'000'000u);
}

// The bound lets HAL_Delay run one tick past the 10 asked for and no more; a SysTick left at the 8
// MHz reload would end the delay about nine times early.
TEST_F(HalRccTest, TickKeepsMillisecondsAtTheNewClock)
{
    start_board_clocks();
    const sim::cycles_t start = mcu.clock.now();
    HAL_Delay(10);
    const sim::cycles_t elapsed = mcu.clock.now() - start;
    EXPECT_GE(elapsed, sim::ms_to_cycles(10));
    EXPECT_LE(elapsed, sim::ms_to_cycles(11));
}

// The system runs from the PLL fed by the HSE here, so each request that would stop or retune
// either must fail and leave both running at 72 MHz.
TEST_F(HalRccTest, OscillatorsTheSystemRunsOnCannotBeStopped)
{
    start_board_clocks();

    RCC_OscInitTypeDef hse_off{};
    hse_off.OscillatorType = RCC_OSCILLATORTYPE_HSE;
    hse_off.HSEState = RCC_HSE_OFF;
    EXPECT_EQ(HAL_RCC_OscConfig(&hse_off), HAL_ERROR);

    // Only the PLL part is filled in, asking to stop the PLL the system runs on.
    RCC_OscInitTypeDef pll_off{};
    pll_off.PLL.PLLState = RCC_PLL_OFF;
    EXPECT_EQ(HAL_RCC_OscConfig(&pll_off), HAL_ERROR);

    RCC_OscInitTypeDef pll_other{};
    // Same source but x6 instead of the running x9: retuning the live PLL is refused too.
    pll_other.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSE, RCC_PLL_MUL6};
    EXPECT_EQ(HAL_RCC_OscConfig(&pll_other), HAL_ERROR);

    EXPECT_NE(uint32_t(RCC->CR) & RCC_CR_HSEON, 0u);
    EXPECT_NE(uint32_t(RCC->CR) & RCC_CR_PLLON, 0u);
    EXPECT_EQ(mcu.rcc.sysclk_hz(), 72'000'000u);
}

// Without start_board_clocks the PLL is never started, so the switch must fail and both SWS and
// SystemCoreClock stay at the HSI's 8 MHz.
TEST_F(HalRccTest, SwitchToAClockThatIsNotReadyIsRefused)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);
    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;

    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_ERROR);
    EXPECT_EQ(cfgr_field(RCC_CFGR_SWS_Msk, RCC_CFGR_SWS_Pos), 0u) << "still on the HSI";
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
}

// Going from 72 MHz down to the 8 MHz HSI accepts latency 0, and SysTick is reloaded for the new
// clock: 8 000 000 / 1000 - 1 = 7 999.
TEST_F(HalRccTest, SlowingDownLowersTheWaitStatesAfterTheSwitch)
{
    start_board_clocks();
    RCC_ClkInitTypeDef clk{};
    clk.ClockType = RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_HCLK;
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_HSI;
    clk.AHBCLKDivider = RCC_SYSCLK_DIV1;

    ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_OK);

    EXPECT_EQ(mcu.rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(mcu.flash.latency(), 0u);
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
    EXPECT_EQ(uint32_t(SysTick->LOAD), 7'999u);
}

// One selection bit with no handler makes the whole request fail: CFGR3 stays 0 even for the I2C1
// part, and the library's parameter check records exactly one assertion.
TEST_F(HalRccTest, UnhandledKernelClockSelectionIsRefused)
{
    RCC_PeriphCLKInitTypeDef kernel{};
    kernel.PeriphClockSelection = RCC_PERIPHCLK_I2C1 | 0x2u;  // USART2's bit
    kernel.I2c1ClockSelection = RCC_I2C1CLKSOURCE_SYSCLK;

    EXPECT_EQ(HAL_RCCEx_PeriphCLKConfig(&kernel), HAL_ERROR);
    EXPECT_EQ(uint32_t(RCC->CFGR3), 0u) << "nothing half-done";
    EXPECT_EQ(test::take_assert_failures().size(), 1u);
}

} // namespace
