// The board brought up as main brings it up before os_init: clocks, pins,
// TIM4 counting with its overflow interrupt, SPI1 enabled. The vector table
// gets the board's own SysTick and TIM4 handlers; callers add the others
// they need. Shared by the board tests' fixture and the system tests.
#pragma once

#include <array>

#include "board.h"
#include "hal.h"
#include "main.h"
#include "mcu.h"
#include "stm32f3xx_it.h"
#include "system_stm32f3xx.h"

namespace test {

using VectorTable = std::array<sim::Vector, sim::EXCEPTIONS>;

// `vectors` must stay in place while the board runs: the core calls through it.
inline void bring_up_board(sim::Mcu& mcu, VectorTable& vectors)
{
    vectors.fill(nullptr);
    vectors[sim::EXC_SYSTICK] = SysTick_Handler;
    vectors[sim::EXC_IRQ0 + TIM4_IRQn] = TIM4_IRQHandler;
    mcu.cpu.set_vectors(vectors.data(), vectors.size());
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
}

} // namespace test
