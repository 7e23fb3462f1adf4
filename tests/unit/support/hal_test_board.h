// A fresh simulated board for the tests of the peripheral library: the
// vector table the library relies on (SysTick advancing its millisecond
// tick; a test adds the handlers it needs), the library's globals back to
// their reset values, and a check that the test tripped no parameter check
// it did not expect and broke no rule of the simulated chips.
#pragma once

#include <gtest/gtest.h>

#include <array>

#include "assert_hook.h"
#include "mcu.h"
#include "stm32f3xx_hal.h"
#include "system_stm32f3xx.h"

namespace test {

class HalBoard : public ::testing::Test {
protected:
    HalBoard()
    {
        vectors_.fill(nullptr);
        vectors_[sim::EXC_SYSTICK] = HAL_IncTick;
        mcu.cpu.set_vectors(vectors_.data(), vectors_.size());
        // Firmware globals outlive a board: put back what reset gives.
        SystemCoreClock = HSI_VALUE;
        uwTickPrio = 1u << NVIC_PRIO_BITS;
        take_assert_failures();
    }

    void TearDown() override
    {
        for (const AssertFailure& failure : take_assert_failures()) {
            ADD_FAILURE() << "parameter check failed at " << failure.file << ":" << failure.line;
        }
        EXPECT_TRUE(mcu.violations.empty()) << "the simulated chips saw rule violations:\n"
                                            << mcu.violations.listing();
    }

    void set_handler(IRQn_Type irq, sim::Vector handler) { vectors_[sim::EXC_IRQ0 + irq] = handler; }

    // The board's clock tree: HSE 8 MHz through the PLL x9 to 72 MHz, APB1
    // at 36 MHz, APB2 at 72 MHz, USART1 on PCLK2, I2C1 on the HSI.
    void start_board_clocks()
    {
        ASSERT_EQ(HAL_Init(), HAL_OK);

        RCC_OscInitTypeDef osc{};
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_HSE;
        osc.HSEState = RCC_HSE_ON;
        osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
        osc.HSIState = RCC_HSI_ON;
        osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
        osc.PLL.PLLState = RCC_PLL_ON;
        osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
        osc.PLL.PLLMUL = RCC_PLL_MUL9;
        ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);

        RCC_ClkInitTypeDef clk{};
        clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
        clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
        clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
        clk.APB1CLKDivider = RCC_HCLK_DIV2;
        clk.APB2CLKDivider = RCC_HCLK_DIV1;
        ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_2), HAL_OK);

        RCC_PeriphCLKInitTypeDef kernel{};
        kernel.PeriphClockSelection = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_I2C1;
        kernel.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK2;
        kernel.I2c1ClockSelection = RCC_I2C1CLKSOURCE_HSI;
        ASSERT_EQ(HAL_RCCEx_PeriphCLKConfig(&kernel), HAL_OK);
    }

    sim::Mcu mcu;

private:
    std::array<sim::Vector, sim::EXCEPTIONS> vectors_{};
};

} // namespace test
