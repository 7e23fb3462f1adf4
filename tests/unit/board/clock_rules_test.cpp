// The clock tree and the flash as the chip allows them: the board's clock
// set-up (HSE 8 MHz, PLL x9, AHB /1, APB1 /2, APB2 /1, two wait states)
// through the library, with one setting changed. Faster than the flash wait
// states allow stops the run; a PLL, APB1 or APB2 clock over its limit and a
// PLL setting written while the PLL runs are reported; a switch to a clock
// that is not ready does not happen.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "board_bringup.h"

namespace {

struct ClockCase {
    const char* name;
    uint32_t pll_mul;
    uint32_t flash_latency;
    uint32_t apb1_divider;
    // Runs after the set-up, if given.
    std::function<void()> after;
    uint32_t sysclk_hz;  // where the system clock ends up
    std::set<std::string> rules;
    bool stops;          // the run ends at the rule broken
};

void PrintTo(const ClockCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClockRules : public ::testing::TestWithParam<ClockCase> {
protected:
    ClockRules()
    {
        vectors.fill(nullptr);
        vectors[sim::EXC_SYSTICK] = SysTick_Handler;
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
        mcu.clock.stop_at(sim::sec_to_cycles(10));
        SystemCoreClock = HSI_VALUE;
        uwTickPrio = 1u << NVIC_PRIO_BITS;
        HAL_Init();
    }

    // SystemClock_Config with the case's multiplier, wait states and APB1
    // divider.
    static void configure(const ClockCase& c)
    {
        RCC_OscInitTypeDef osc = {};
        osc.OscillatorType = RCC_OSCILLATORTYPE_HSI | RCC_OSCILLATORTYPE_HSE;
        osc.HSEState = RCC_HSE_ON;
        osc.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
        osc.HSIState = RCC_HSI_ON;
        osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
        osc.PLL.PLLState = RCC_PLL_ON;
        osc.PLL.PLLSource = RCC_PLLSOURCE_HSE;
        osc.PLL.PLLMUL = c.pll_mul;
        HAL_RCC_OscConfig(&osc);

        RCC_ClkInitTypeDef clk = {};
        clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
        clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
        clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
        clk.APB1CLKDivider = c.apb1_divider;
        clk.APB2CLKDivider = RCC_HCLK_DIV1;
        HAL_RCC_ClockConfig(&clk, c.flash_latency);
    }

    sim::Mcu mcu;
    test::VectorTable vectors{};
};

TEST_P(ClockRules, OneSettingChangedIsRefusedOrReported)
{
    const ClockCase& c = GetParam();
    std::string stopped_by;
    try {
        configure(c);
        if (c.after) {
            c.after();
        }
    } catch (const sim::RuleBroken& broken) {
        stopped_by = broken.violation.rule;
    }
    EXPECT_EQ(!stopped_by.empty(), c.stops) << stopped_by;
    EXPECT_EQ(mcu.rcc.sysclk_hz(), c.sysclk_hz);
    std::set<std::string> reported;
    for (const sim::Violation& v : mcu.violations.kept()) {
        reported.insert(v.rule);
    }
    EXPECT_EQ(reported, c.rules) << mcu.violations.listing();
}

void set_pll_mul(uint32_t mul)
{
    RCC->CFGR = (uint32_t(RCC->CFGR) & ~RCC_CFGR_PLLMUL_Msk) | mul;
}

const ClockCase CASES[] = {
    {"AsTheBoardSetsItUp", RCC_PLL_MUL9, FLASH_LATENCY_2, RCC_HCLK_DIV2, nullptr, 72'000'000, {}, false},
    // 72 MHz wants two wait states: the switch to the PLL is where it stops.
    {"NoWaitStatesAt72MHz", RCC_PLL_MUL9, FLASH_LATENCY_0, RCC_HCLK_DIV2, nullptr, 72'000'000, {"flash-latency"},
     true},
    {"OneWaitStateAt72MHz", RCC_PLL_MUL9, FLASH_LATENCY_1, RCC_HCLK_DIV2, nullptr, 72'000'000, {"flash-latency"},
     true},
    // 8 MHz x 6 = 48 MHz: one wait state is enough.
    {"OneWaitStateAt48MHz", RCC_PLL_MUL6, FLASH_LATENCY_1, RCC_HCLK_DIV2, nullptr, 48'000'000, {}, false},
    {"WaitStatesLoweredAt72MHz", RCC_PLL_MUL9, FLASH_LATENCY_2, RCC_HCLK_DIV2,
     [] { FLASH->ACR = uint32_t(FLASH->ACR) & ~FLASH_ACR_LATENCY_Msk; }, 72'000'000, {"flash-latency"}, true},
    // 8 MHz x 16 = 128 MHz: reported when the PLL starts; the switch to it
    // then outruns even two wait states.
    {"PllAt128MHz", RCC_PLL_MUL16, FLASH_LATENCY_2, RCC_HCLK_DIV2, nullptr, 128'000'000,
     {"pll-limit", "flash-latency"}, true},
    {"Apb1Undivided", RCC_PLL_MUL9, FLASH_LATENCY_2, RCC_HCLK_DIV1, nullptr, 72'000'000, {"apb-limit"}, false},
    // The PLL keeps its multiplier while it runs.
    {"PllMultiplierWrittenWhileOn", RCC_PLL_MUL9, FLASH_LATENCY_2, RCC_HCLK_DIV2, [] { set_pll_mul(RCC_PLL_MUL6); },
     72'000'000, {"pll-locked"}, false},
    // The HSI stopped, a switch to it never happens.
    {"SwitchToAStoppedHsi", RCC_PLL_MUL9, FLASH_LATENCY_2, RCC_HCLK_DIV2,
     [] {
         RCC->CR = uint32_t(RCC->CR) & ~RCC_CR_HSION;
         RCC->CFGR = uint32_t(RCC->CFGR) & ~RCC_CFGR_SW_Msk;
         HAL_Delay(2);
     },
     72'000'000, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Board, ClockRules, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

} // namespace
