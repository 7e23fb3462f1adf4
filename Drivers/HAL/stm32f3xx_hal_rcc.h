// Reset and clock control: oscillators, PLL, system clock and bus dividers,
// the clock frequencies that follow from them, and the peripheral clock
// switches the board's set-up callbacks use.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct RCC_PLLInitTypeDef {
    uint32_t PLLState;   // RCC_PLL_NONE (leave as is), RCC_PLL_OFF, RCC_PLL_ON
    uint32_t PLLSource;  // RCC_PLLSOURCE_HSI (HSI / 2) or RCC_PLLSOURCE_HSE (HSE / PREDIV)
    uint32_t PLLMUL;     // RCC_PLL_MUL2 .. RCC_PLL_MUL16
};

struct RCC_OscInitTypeDef {
    uint32_t OscillatorType;       // RCC_OSCILLATORTYPE_* bits: the oscillators to set
    uint32_t HSEState;             // RCC_HSE_OFF, RCC_HSE_ON, RCC_HSE_BYPASS
    uint32_t HSEPredivValue;       // RCC_HSE_PREDIV_DIV1 .. DIV16, HSE divider before the PLL
    uint32_t LSEState;             // RCC_LSE_OFF only: this library does not run the LSE
    uint32_t HSIState;             // RCC_HSI_OFF, RCC_HSI_ON
    uint32_t HSICalibrationValue;  // HSI trimming, 0..31 (RCC_HSICALIBRATION_DEFAULT 16)
    uint32_t LSIState;             // RCC_LSI_OFF, RCC_LSI_ON
    RCC_PLLInitTypeDef PLL;
};

struct RCC_ClkInitTypeDef {
    uint32_t ClockType;       // RCC_CLOCKTYPE_* bits: the clocks to set
    uint32_t SYSCLKSource;    // RCC_SYSCLKSOURCE_HSI, _HSE, _PLLCLK
    uint32_t AHBCLKDivider;   // RCC_SYSCLK_DIV1 .. DIV512: HCLK from SYSCLK
    uint32_t APB1CLKDivider;  // RCC_HCLK_DIV1 .. DIV16: PCLK1 from HCLK (at most 36 MHz)
    uint32_t APB2CLKDivider;  // RCC_HCLK_DIV1 .. DIV16: PCLK2 from HCLK
};

inline constexpr uint32_t RCC_OSCILLATORTYPE_NONE = 0x0u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSE = 0x1u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_HSI = 0x2u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSE = 0x4u;
inline constexpr uint32_t RCC_OSCILLATORTYPE_LSI = 0x8u;

inline constexpr uint32_t RCC_HSE_OFF = 0x0u;
inline constexpr uint32_t RCC_HSE_ON = RCC_CR_HSEON;
inline constexpr uint32_t RCC_HSE_BYPASS = RCC_CR_HSEBYP | RCC_CR_HSEON;

// PREDIV field values: HSE divided by 1 to 16 before the PLL.
inline constexpr uint32_t RCC_HSE_PREDIV_DIV1 = 0x0u;
inline constexpr uint32_t RCC_HSE_PREDIV_DIV2 = 0x1u;
inline constexpr uint32_t RCC_HSE_PREDIV_DIV3 = 0x2u;
inline constexpr uint32_t RCC_HSE_PREDIV_DIV4 = 0x3u;
inline constexpr uint32_t RCC_HSE_PREDIV_DIV8 = 0x7u;
inline constexpr uint32_t RCC_HSE_PREDIV_DIV16 = 0xFu;

inline constexpr uint32_t RCC_HSI_OFF = 0x0u;
inline constexpr uint32_t RCC_HSI_ON = RCC_CR_HSION;
inline constexpr uint32_t RCC_HSICALIBRATION_DEFAULT = 0x10u;

inline constexpr uint32_t RCC_LSI_OFF = 0x0u;
inline constexpr uint32_t RCC_LSI_ON = RCC_CSR_LSION;
inline constexpr uint32_t RCC_LSE_OFF = 0x0u;

inline constexpr uint32_t RCC_PLL_NONE = 0x0u;
inline constexpr uint32_t RCC_PLL_OFF = 0x1u;
inline constexpr uint32_t RCC_PLL_ON = 0x2u;

// PLLSRC field values in place: bit 16 selects HSE / PREDIV, else HSI / 2.
inline constexpr uint32_t RCC_PLLSOURCE_HSI = 0x0u;
inline constexpr uint32_t RCC_PLLSOURCE_HSE = 0x2u << RCC_CFGR_PLLSRC_Pos;

// PLLMUL field values in place: multiplier - 2.
constexpr uint32_t RCC_PllMul(uint32_t factor)
{
    return (factor - 2u) << RCC_CFGR_PLLMUL_Pos;
}
inline constexpr uint32_t RCC_PLL_MUL2 = RCC_PllMul(2);
inline constexpr uint32_t RCC_PLL_MUL3 = RCC_PllMul(3);
inline constexpr uint32_t RCC_PLL_MUL4 = RCC_PllMul(4);
inline constexpr uint32_t RCC_PLL_MUL5 = RCC_PllMul(5);
inline constexpr uint32_t RCC_PLL_MUL6 = RCC_PllMul(6);
inline constexpr uint32_t RCC_PLL_MUL7 = RCC_PllMul(7);
inline constexpr uint32_t RCC_PLL_MUL8 = RCC_PllMul(8);
inline constexpr uint32_t RCC_PLL_MUL9 = RCC_PllMul(9);
inline constexpr uint32_t RCC_PLL_MUL10 = RCC_PllMul(10);
inline constexpr uint32_t RCC_PLL_MUL11 = RCC_PllMul(11);
inline constexpr uint32_t RCC_PLL_MUL12 = RCC_PllMul(12);
inline constexpr uint32_t RCC_PLL_MUL13 = RCC_PllMul(13);
inline constexpr uint32_t RCC_PLL_MUL14 = RCC_PllMul(14);
inline constexpr uint32_t RCC_PLL_MUL15 = RCC_PllMul(15);
inline constexpr uint32_t RCC_PLL_MUL16 = RCC_PllMul(16);

inline constexpr uint32_t RCC_CLOCKTYPE_SYSCLK = 0x1u;
inline constexpr uint32_t RCC_CLOCKTYPE_HCLK = 0x2u;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK1 = 0x4u;
inline constexpr uint32_t RCC_CLOCKTYPE_PCLK2 = 0x8u;

// SW field values; the status (SWS) reads the same value two bits higher.
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSI = 0x0u;
inline constexpr uint32_t RCC_SYSCLKSOURCE_HSE = 0x1u;
inline constexpr uint32_t RCC_SYSCLKSOURCE_PLLCLK = 0x2u;
inline constexpr uint32_t RCC_SYSCLKSOURCE_STATUS_HSI = RCC_SYSCLKSOURCE_HSI << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_SYSCLKSOURCE_STATUS_HSE = RCC_SYSCLKSOURCE_HSE << RCC_CFGR_SWS_Pos;
inline constexpr uint32_t RCC_SYSCLKSOURCE_STATUS_PLLCLK = RCC_SYSCLKSOURCE_PLLCLK << RCC_CFGR_SWS_Pos;

// HPRE field values in place.
inline constexpr uint32_t RCC_SYSCLK_DIV1 = 0x0u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV2 = 0x8u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV4 = 0x9u << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV8 = 0xAu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV16 = 0xBu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV64 = 0xCu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV128 = 0xDu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV256 = 0xEu << RCC_CFGR_HPRE_Pos;
inline constexpr uint32_t RCC_SYSCLK_DIV512 = 0xFu << RCC_CFGR_HPRE_Pos;

// PPRE1 field values in place; the APB2 divider takes the same value three
// bits higher (PPRE2).
inline constexpr uint32_t RCC_HCLK_DIV1 = 0x0u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_HCLK_DIV2 = 0x4u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_HCLK_DIV4 = 0x5u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_HCLK_DIV8 = 0x6u << RCC_CFGR_PPRE1_Pos;
inline constexpr uint32_t RCC_HCLK_DIV16 = 0x7u << RCC_CFGR_PPRE1_Pos;

// Oscillator start-up and clock switch limits, in ms.
inline constexpr uint32_t HSI_TIMEOUT_VALUE = 2u;
inline constexpr uint32_t LSI_TIMEOUT_VALUE = 2u;
inline constexpr uint32_t PLL_TIMEOUT_VALUE = 2u;
inline constexpr uint32_t CLOCKSWITCH_TIMEOUT_VALUE = 5000u;

// Sets the oscillators and the PLL named in OscillatorType. One in use by
// the system clock cannot be stopped or changed: HAL_ERROR.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct);
// Sets the clocks named in ClockType and the flash wait states for the new
// frequency, then updates SystemCoreClock and restarts the tick from it.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency);

uint32_t HAL_RCC_GetSysClockFreq();
uint32_t HAL_RCC_GetHCLKFreq();
uint32_t HAL_RCC_GetPCLK1Freq();
uint32_t HAL_RCC_GetPCLK2Freq();

#define __HAL_RCC_GET_SYSCLK_SOURCE() (uint32_t(RCC->CFGR) & RCC_CFGR_SWS_Msk)

// Turns a peripheral's bus clock on. The read-back holds the caller until
// the write has reached the clock controller, so the peripheral can be used
// right after (the chip needs this delay after an enable).
inline void HAL_RCC_ClockOn(reg32_t& enable_reg, uint32_t bit)
{
    enable_reg |= bit;
    const uint32_t settled = uint32_t(enable_reg) & bit;
    UNUSED(settled);
}

inline void HAL_RCC_ClockOff(reg32_t& enable_reg, uint32_t bit)
{
    enable_reg &= ~bit;
}

#define __HAL_RCC_GPIOA_CLK_ENABLE() HAL_RCC_ClockOn(RCC->AHBENR, RCC_AHBENR_IOPAEN)
#define __HAL_RCC_GPIOB_CLK_ENABLE() HAL_RCC_ClockOn(RCC->AHBENR, RCC_AHBENR_IOPBEN)
#define __HAL_RCC_GPIOC_CLK_ENABLE() HAL_RCC_ClockOn(RCC->AHBENR, RCC_AHBENR_IOPCEN)
#define __HAL_RCC_GPIOF_CLK_ENABLE() HAL_RCC_ClockOn(RCC->AHBENR, RCC_AHBENR_IOPFEN)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() HAL_RCC_ClockOn(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_SPI1_CLK_ENABLE() HAL_RCC_ClockOn(RCC->APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_USART1_CLK_ENABLE() HAL_RCC_ClockOn(RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_PWR_CLK_ENABLE() HAL_RCC_ClockOn(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_TIM4_CLK_ENABLE() HAL_RCC_ClockOn(RCC->APB1ENR, RCC_APB1ENR_TIM4EN)
#define __HAL_RCC_I2C1_CLK_ENABLE() HAL_RCC_ClockOn(RCC->APB1ENR, RCC_APB1ENR_I2C1EN)

#define __HAL_RCC_GPIOA_CLK_DISABLE() HAL_RCC_ClockOff(RCC->AHBENR, RCC_AHBENR_IOPAEN)
#define __HAL_RCC_GPIOB_CLK_DISABLE() HAL_RCC_ClockOff(RCC->AHBENR, RCC_AHBENR_IOPBEN)
#define __HAL_RCC_GPIOC_CLK_DISABLE() HAL_RCC_ClockOff(RCC->AHBENR, RCC_AHBENR_IOPCEN)
#define __HAL_RCC_GPIOF_CLK_DISABLE() HAL_RCC_ClockOff(RCC->AHBENR, RCC_AHBENR_IOPFEN)
#define __HAL_RCC_SYSCFG_CLK_DISABLE() HAL_RCC_ClockOff(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN)
#define __HAL_RCC_SPI1_CLK_DISABLE() HAL_RCC_ClockOff(RCC->APB2ENR, RCC_APB2ENR_SPI1EN)
#define __HAL_RCC_USART1_CLK_DISABLE() HAL_RCC_ClockOff(RCC->APB2ENR, RCC_APB2ENR_USART1EN)
#define __HAL_RCC_PWR_CLK_DISABLE() HAL_RCC_ClockOff(RCC->APB1ENR, RCC_APB1ENR_PWREN)
#define __HAL_RCC_TIM4_CLK_DISABLE() HAL_RCC_ClockOff(RCC->APB1ENR, RCC_APB1ENR_TIM4EN)
#define __HAL_RCC_I2C1_CLK_DISABLE() HAL_RCC_ClockOff(RCC->APB1ENR, RCC_APB1ENR_I2C1EN)
