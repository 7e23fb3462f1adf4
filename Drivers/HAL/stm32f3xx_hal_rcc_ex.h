// Reset and clock control, peripheral kernel clocks: the clock each of
// USART1 and I2C1 runs on (RCC_CFGR3).
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct RCC_PeriphCLKInitTypeDef {
    uint32_t PeriphClockSelection;  // RCC_PERIPHCLK_* bits: the kernel clocks to set
    uint32_t Usart1ClockSelection;  // RCC_USART1CLKSOURCE_*
    uint32_t I2c1ClockSelection;    // RCC_I2C1CLKSOURCE_*
};

inline constexpr uint32_t RCC_PERIPHCLK_USART1 = 0x01u;
inline constexpr uint32_t RCC_PERIPHCLK_I2C1 = 0x20u;

// USART1SW field values (USART1 sits on APB2, so "PCLK" is PCLK2).
inline constexpr uint32_t RCC_USART1CLKSOURCE_PCLK2 = 0x0u;
inline constexpr uint32_t RCC_USART1CLKSOURCE_SYSCLK = 0x1u;
inline constexpr uint32_t RCC_USART1CLKSOURCE_LSE = 0x2u;
inline constexpr uint32_t RCC_USART1CLKSOURCE_HSI = 0x3u;

// I2C1SW field values in place.
inline constexpr uint32_t RCC_I2C1CLKSOURCE_HSI = 0x0u;
inline constexpr uint32_t RCC_I2C1CLKSOURCE_SYSCLK = RCC_CFGR3_I2C1SW;

// Sets the kernel clocks named in PeriphClockSelection. A selection this
// library does not handle is refused with HAL_ERROR and changes nothing.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit);
// Kernel clock of one peripheral (one RCC_PERIPHCLK_* bit) in Hz; 0 when
// its source is not running or the peripheral is not known here.
uint32_t HAL_RCCEx_GetPeriphCLKFreq(uint32_t PeriphClk);
