// The board as main sets it up before os_init: clocks, pins, TIM4 counting
// with its overflow interrupt, SPI1 enabled, the board port initialised.
// The vector table holds the board's own SysTick and TIM4 handlers; a test
// may add one of its own for the EXTI3 vector to play an interrupt source.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "board.h"
#include "hal.h"
#include "irq_line.h"
#include "main.h"
#include "mcu.h"
#include "stm32f3xx_it.h"
#include "system_stm32f3xx.h"

namespace test {

class BoardFixture : public ::testing::Test {
protected:
    explicit BoardFixture(bool systick = true)
    {
        vectors_.fill(nullptr);
        vectors_[sim::EXC_SYSTICK] = SysTick_Handler;
        vectors_[sim::EXC_IRQ0 + TIM4_IRQn] = TIM4_IRQHandler;
        mcu.cpu.set_vectors(vectors_.data(), vectors_.size());
        // Firmware globals outlive a simulated board: give them the values a
        // reset of the chip gives, or the library takes the handles for
        // initialised already and skips their set-up.
        htim4 = {};
        hspi1 = {};
        huart1 = {};
        hi2c1 = {};
        SystemCoreClock = HSI_VALUE;
        uwTickPrio = 1u << NVIC_PRIO_BITS;
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_TIM4_Init();
        MX_SPI1_Init();
        HAL_TIM_Base_Start_IT(&htim4);
        SPI1->CR1 |= SPI_CR1_SPE;
        if (!systick) {
            // Long runs without the 1 kHz tick: nothing here needs it.
            SysTick->CTRL = 0;
        }
        hal_init();
    }

    void set_handler(IRQn_Type irq, sim::Vector handler)
    {
        vectors_[sim::EXC_IRQ0 + irq] = handler;
        NVIC_EnableIRQ(irq);
    }

    // The TIM4 counter as the chip has it now, without a bus access.
    uint16_t counter() { return static_cast<uint16_t>(uint32_t(TIM4->CNT)); }

    sim::Mcu mcu;

private:
    std::array<sim::Vector, sim::EXCEPTIONS> vectors_{};
};

} // namespace test
