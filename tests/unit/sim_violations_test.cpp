// The one registry of rule violations: what a report holds and how it reads,
// a strict registry that ends the run at the first, a fault that ends it in
// any case, and a registry that keeps a bounded record of a run that breaks
// one rule over and over.
#include <gtest/gtest.h>

#include <string>

#include "mcu.h"
#include "stm32f303xc.h"

namespace {

// USART1 enabled at 115 200 baud from the 8 MHz HSI (BRR 69).
void enable_usart()
{
    RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
    USART1->BRR = 69u;
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
}

TEST(Violations, StrictEndsTheRunAtTheFirstWithTheTimeTheModelTheRuleAndTheRegister)
{
    sim::Mcu mcu;
    mcu.clock.advance_to(sim::CPU_HZ * 3 / 2);
    enable_usart();
    mcu.violations.stop_at_first(true);
    try {
        USART1->BRR = 625u;
        FAIL() << "no stop";
    } catch (const sim::RuleBroken& broken) {
        const std::string line = broken.what();
        EXPECT_EQ(line.rfind("1.500000 s USART1 config-locked: USART1_BRR 0x00000045 -> 0x00000271", 0), 0u) << line;
        EXPECT_EQ(broken.violation.rule, "config-locked");
    }
    EXPECT_EQ(USART1->BRR, 69u) << "the write is ignored, as on the chip";
    EXPECT_EQ(mcu.violations.count(), 1u);
}

TEST(Violations, WithoutStrictTheRunGoesOnAndARepeatedFaultStaysSmall)
{
    sim::Mcu mcu;
    enable_usart();
    const std::size_t writes = sim::Violations::KEPT + 44;
    for (std::size_t i = 0; i < writes; ++i) {
        USART1->BRR = 625u + i;
    }
    EXPECT_EQ(mcu.violations.count(), writes);
    EXPECT_EQ(mcu.violations.kept().size(), sim::Violations::KEPT);
    EXPECT_EQ(mcu.violations.count_rule("config-locked"), sim::Violations::KEPT);
    const std::string listing = mcu.violations.listing();
    EXPECT_NE(listing.find("... and 44 more\n"), std::string::npos);
}

TEST(Violations, AClockTheFlashCannotFollowEndsTheRunEvenWithoutStrict)
{
    sim::Mcu mcu;
    mcu.clock.stop_at(sim::sec_to_cycles(1));
    RCC->CR |= RCC_CR_HSEON;
    RCC->CFGR = (7u << RCC_CFGR_PLLMUL_Pos) | (2u << RCC_CFGR_PLLSRC_Pos) | (4u << RCC_CFGR_PPRE1_Pos);
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    EXPECT_THROW(RCC->CFGR |= 2u << RCC_CFGR_SW_Pos, sim::RuleBroken) << "72 MHz with no wait state";
    ASSERT_EQ(mcu.violations.count(), 1u);
    EXPECT_EQ(mcu.violations.kept()[0].model, "FLASH");
    EXPECT_EQ(mcu.violations.kept()[0].rule, "flash-latency");
    EXPECT_NE(mcu.violations.kept()[0].detail.find("FLASH_ACR.LATENCY 0"), std::string::npos);
}

} // namespace
