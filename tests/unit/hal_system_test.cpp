// Start-up before main: SystemInit puts the clock controller back to its
// reset configuration whatever ran before, opens the FPU and places the
// vector table.
#include <gtest/gtest.h>

#include "support/hal_test_board.h"

namespace {

class HalSystemInitTest : public test::HalBoard {};

TEST_F(HalSystemInitTest, ClocksBackToResetAfterTheBoardSetUp)
{
    start_board_clocks();
    RCC->CIR = 0x1F00u;  // ready interrupts left enabled

    SystemInit();
    SystemCoreClockUpdate();

    EXPECT_EQ(mcu.rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(SystemCoreClock, 8'000'000u);
    const uint32_t cr = RCC->CR;
    EXPECT_NE(cr & RCC_CR_HSION, 0u);
    EXPECT_EQ(cr & (RCC_CR_HSEON | RCC_CR_HSEBYP | RCC_CR_PLLON | RCC_CR_CSSON), 0u);
    EXPECT_EQ(uint32_t(RCC->CFGR) & ~RCC_CFGR_SWS_Msk, 0u);
    EXPECT_EQ(uint32_t(RCC->CFGR2), 0u);
    EXPECT_EQ(uint32_t(RCC->CFGR3), 0u);
    EXPECT_EQ(uint32_t(RCC->CIR), 0u);
}

TEST_F(HalSystemInitTest, FpuOnAndVectorsAtTheStartOfFlash)
{
    SystemInit();
    EXPECT_EQ(mcu.scb.cpacr() & SCB_CPACR_CP_Msk, SCB_CPACR_CP_Msk) << "CP10 and CP11 full access";
    EXPECT_EQ(mcu.scb.vtor(), FLASH_BASE);
}

} // namespace
