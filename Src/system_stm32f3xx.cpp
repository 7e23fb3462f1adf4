// Chip start-up before main and the core clock frequency.
#include "system_stm32f3xx.h"

#include "stm32f3xx_hal.h"

// Offset of the vector table from the start of flash (a multiple of 0x200).
#define VECT_TAB_OFFSET 0x0u

uint32_t SystemCoreClock = HSI_VALUE;

const uint8_t AHBPrescTable[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8] = {0, 0, 0, 0, 1, 2, 3, 4};

namespace {

// Floating-point instructions fault until CP10 and CP11 are given access.
void enable_fpu()
{
    SCB->CPACR |= SCB_CPACR_CP_Msk;
}

// The clock controller as after a reset, whatever a bootloader or a warm
// start left behind: system clock on the HSI, no dividers, HSE and PLL off.
void reset_clocks()
{
    RCC->CR |= RCC_CR_HSION;
    // Back on the HSI before stopping the clocks the system may run on.
    RCC->CFGR &= ~(RCC_CFGR_SW_Msk | RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE1_Msk | RCC_CFGR_PPRE2_Msk);
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
    // HSEBYP only takes a write while the HSE is off.
    RCC->CR &= ~RCC_CR_HSEBYP;
    // The PLL settings only take a write while the PLL is off.
    RCC->CFGR = 0u;
    RCC->CFGR2 = 0u;
    RCC->CFGR3 = 0u;
    // Clock interrupts off, their pending flags cleared.
    RCC->CIR = RCC_CIR_LSIRDYC | RCC_CIR_LSERDYC | RCC_CIR_HSIRDYC | RCC_CIR_HSERDYC |
               RCC_CIR_PLLRDYC | RCC_CIR_CSSC;
}

} // namespace

void SystemInit()
{
    enable_fpu();
    reset_clocks();
    SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;
}

void SystemCoreClockUpdate()
{
    const uint32_t hpre = (uint32_t(RCC->CFGR) & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos;
    SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[hpre];
}
