// Reset and clock control, peripheral kernel clocks (RCC_CFGR3).
#include "stm32f3xx_hal.h"

namespace {

// Writes the USART1 and I2C1 kernel clock selectors in RCC_CFGR3 and reads them back as
// frequencies. HAL_RCCEx_PeriphCLKConfig refuses any selection bit other than USART1 and I2C1
// before touching the register, then rewrites only the selector fields asked for.
// HAL_RCCEx_GetPeriphCLKFreq decodes the current selector and either asks the core clock code for
// PCLK2 or SYSCLK, or returns a fixed oscillator value when that oscillator's ready flag is set.
constexpr uint32_t HANDLED_PERIPHCLKS = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_I2C1;

uint32_t usart1_clock_hz()
{
    switch ((uint32_t(RCC->CFGR3) & RCC_CFGR3_USART1SW_Msk) >> RCC_CFGR3_USART1SW_Pos) {
    case RCC_USART1CLKSOURCE_PCLK2:
        return HAL_RCC_GetPCLK2Freq();
    case RCC_USART1CLKSOURCE_SYSCLK:
        return HAL_RCC_GetSysClockFreq();
    case RCC_USART1CLKSOURCE_LSE:
        return (uint32_t(RCC->BDCR) & RCC_BDCR_LSERDY) != 0u ? LSE_VALUE : 0u;
    default:
        // The remaining selector value, 3, is HSI; an HSI that is not ready gives 0.
        return (uint32_t(RCC->CR) & RCC_CR_HSIRDY) != 0u ? HSI_VALUE : 0u;
    }
}

uint32_t i2c1_clock_hz()
{
    if ((uint32_t(RCC->CFGR3) & RCC_CFGR3_I2C1SW) != 0u) {
        return HAL_RCC_GetSysClockFreq();
    }
    return (uint32_t(RCC->CR) & RCC_CR_HSIRDY) != 0u ? HSI_VALUE : 0u;
}

} // namespace

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef* PeriphClkInit)
{
    if (PeriphClkInit == nullptr) {
        return HAL_ERROR;
    }
    const RCC_PeriphCLKInitTypeDef& p = *PeriphClkInit;
    assert_param((p.PeriphClockSelection & ~HANDLED_PERIPHCLKS) == 0u);
    // Checked again outside the assert, so a build without assertions still refuses the call
    // before any register is written.
    if ((p.PeriphClockSelection & ~HANDLED_PERIPHCLKS) != 0u) {
        return HAL_ERROR;
    }
    if ((p.PeriphClockSelection & RCC_PERIPHCLK_USART1) != 0u) {
        assert_param(p.Usart1ClockSelection <= RCC_USART1CLKSOURCE_HSI);
        HAL_ModifyReg(RCC->CFGR3, RCC_CFGR3_USART1SW_Msk,
                      (p.Usart1ClockSelection << RCC_CFGR3_USART1SW_Pos) & RCC_CFGR3_USART1SW_Msk);
    }
    if ((p.PeriphClockSelection & RCC_PERIPHCLK_I2C1) != 0u) {
        assert_param(p.I2c1ClockSelection == RCC_I2C1CLKSOURCE_HSI ||
                     p.I2c1ClockSelection == RCC_I2C1CLKSOURCE_SYSCLK);
        HAL_ModifyReg(RCC->CFGR3, RCC_CFGR3_I2C1SW_Msk, p.I2c1ClockSelection & RCC_CFGR3_I2C1SW_Msk);
    }
    return HAL_OK;
}

uint32_t HAL_RCCEx_GetPeriphCLKFreq(uint32_t PeriphClk)
{
    switch (PeriphClk) {
    case RCC_PERIPHCLK_USART1:
        return usart1_clock_hz();
    case RCC_PERIPHCLK_I2C1:
        return i2c1_clock_hz();
    default:
        return 0u;
    }
}
