// Library start-up, interrupt priorities, the millisecond delay and the
// parameter checks.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "support/hal_test_board.h"
#include "case_name.h"

namespace {

class HalCoreTest : public test::HalBoard {};

// After HAL_Init the tick runs at 1 kHz from the 8 MHz reset clock: SysTick counts down from LOAD
// to zero, so LOAD 7999 gives 8000 cycles per tick. CTRL is masked so that only the enable,
// interrupt and clock-source bits are compared, whatever else the register holds.
TEST_F(HalCoreTest, InitGivesFourPreemptionBitsAndTheTickAtPriorityZero)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);

    EXPECT_EQ(mcu.cpu.priority_grouping(), NVIC_PRIORITYGROUP_4);
    EXPECT_EQ(mcu.cpu.priority(sim::EXC_SYSTICK), 0u);
    EXPECT_EQ(HAL_GetTickPrio(), 0u);
    EXPECT_EQ(uint32_t(SysTick->LOAD), 7'999u) << "1 kHz from the 8 MHz reset clock";
    const uint32_t on = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
    EXPECT_EQ(uint32_t(SysTick->CTRL) & on, on);
    EXPECT_NE(uint32_t(FLASH->ACR) & FLASH_ACR_PRFTBE, 0u) << "prefetch on";
}

// One priority setting and the NVIC byte it must produce. The group decides how many of the four
// upper bits go to pre-emption and how many to sub-priority.
struct PriorityCase {
    uint32_t group;
    uint32_t preempt;
    uint32_t sub;
    uint8_t byte;  // the NVIC priority byte: the upper four bits count
};

// Lets gtest name a failing case by its group and priorities instead of dumping the struct's
// bytes.
void PrintTo(const PriorityCase& c, std::ostream* os)
{
    *os << "group " << c.group << ", " << c.preempt << "/" << c.sub;
}

class HalPriorityTest : public test::HalBoard, public ::testing::WithParamInterface<PriorityCase> {};

// Group 4 puts all four bits into pre-emption, so 5 becomes 0x50. Group 2 splits them two and two,
// so pre-emption 1 and sub 2 become binary 0110 in the upper nibble, 0x60. Group 0 gives all four
// bits to sub-priority, so 9 becomes 0x90.
TEST_P(HalPriorityTest, PreemptionAndSubPriorityShareTheFourBitsByGroup)
{
    const PriorityCase c = GetParam();
    HAL_NVIC_SetPriorityGrouping(c.group);
    HAL_NVIC_SetPriority(TIM4_IRQn, c.preempt, c.sub);
    HAL_NVIC_EnableIRQ(TIM4_IRQn);

    // The simulated CPU numbers priorities by exception, so IRQ n is read at EXC_IRQ0 + n.
    EXPECT_EQ(mcu.cpu.priority(sim::EXC_IRQ0 + TIM4_IRQn), c.byte);
    EXPECT_TRUE(mcu.cpu.enabled(TIM4_IRQn));
    // Disabling after enabling shows that the enable bit is cleared as well as set.
    HAL_NVIC_DisableIRQ(TIM4_IRQn);
    EXPECT_FALSE(mcu.cpu.enabled(TIM4_IRQn));
}

// The generator builds each case's name from its three fields, so every case gets a distinct
// identifier of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Groups, HalPriorityTest,
                         ::testing::Values(PriorityCase{NVIC_PRIORITYGROUP_4, 0, 0, 0x00},
                                           PriorityCase{NVIC_PRIORITYGROUP_4, 5, 0, 0x50},
                                           PriorityCase{NVIC_PRIORITYGROUP_4, 15, 0, 0xF0},
                                           PriorityCase{NVIC_PRIORITYGROUP_2, 1, 2, 0x60},
                                           PriorityCase{NVIC_PRIORITYGROUP_0, 0, 9, 0x90}),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) {
                             const PriorityCase& c = info.param;
                             return test::case_name_f("Group%u_Preempt%u_Sub%u", unsigned(c.group),
                                                      unsigned(c.preempt), unsigned(c.sub));
                         });

class HalDelayTest : public test::HalBoard, public ::testing::WithParamInterface<uint32_t> {};

// Starting 300 us into a millisecond means the first tick comes early. The wait must still cover
// the full time asked, and it may overrun by at most one tick. For 0 ms that allows anything up to
// 1 ms.
TEST_P(HalDelayTest, WaitsAtLeastTheTimeAskedAndAtMostATickMore)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);
    // Start anywhere inside a millisecond, not just on a tick.
    mcu.clock.advance_by(sim::us_to_cycles(300));
    const uint32_t ms = GetParam();

    const sim::cycles_t start = mcu.clock.now();
    HAL_Delay(ms);
    const sim::cycles_t elapsed = mcu.clock.now() - start;

    EXPECT_GE(elapsed, sim::ms_to_cycles(ms));
    EXPECT_LE(elapsed, sim::ms_to_cycles(ms + 1));
}

// Zero checks the edge where no wait is asked; 50 checks a wait over many ticks.
INSTANTIATE_TEST_SUITE_P(Milliseconds, HalDelayTest, ::testing::Values(0u, 1u, 2u, 50u),
                         [](const auto& info) { return "Ms" + std::to_string(info.param); });

TEST_F(HalCoreTest, DelaySleepsBetweenTicksInsteadOfPolling)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);
    // The bus counts every simulated memory access, so the difference measures how much work the
    // CPU did while waiting.
    const uint64_t accesses = mcu.bus.accesses();
    HAL_Delay(100);
    // Polling would read the tick millions of times in 100 ms.
    EXPECT_LT(mcu.bus.accesses() - accesses, 2000u);
}

// Calls that break a parameter rule: each must reach assert_failed, and
// the library must carry on (here: still configure what it can).
struct BadCall {
    // Label shown in failure messages and used for the case name.
    const char* what;
    // Breaks exactly one parameter rule when invoked.
    std::function<void()> call;
};

void PrintTo(const BadCall& c, std::ostream* os)
{
    *os << c.what;
}

class HalAssertTest : public test::HalBoard, public ::testing::WithParamInterface<BadCall> {};

// The failures that the hook records are collected after the call. The first one must name one of
// the library's stm32f3xx_hal sources and a positive line, so the report comes from the library's
// own check.
TEST_P(HalAssertTest, ReachesTheHookAndCarriesOn)
{
    GetParam().call();
    const auto failures = test::take_assert_failures();
    ASSERT_FALSE(failures.empty()) << GetParam().what;
    EXPECT_NE(failures.front().file.find("stm32f3xx_hal"), std::string::npos) << failures.front().file;
    EXPECT_GT(failures.front().line, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, HalAssertTest,
    ::testing::Values(
        BadCall{"pre-emption priority beyond 4 bits",
                [] {
                    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
                    // Under group 4 pre-emption has four bits, 0 to 15, so 16 is one past the
                    // range.
                    HAL_NVIC_SetPriority(EXTI3_IRQn, 16, 0);
                }},
        BadCall{"no pin in the mask",
                [] {
                    // Pin mask 0 selects no pin.
                    GPIO_InitTypeDef init{0, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
                    HAL_GPIO_Init(GPIOA, &init);
                }},
        BadCall{"unknown pin mode",
                [] {
                    // The mode is given as 0x7u, which the case treats as a mode the library does
                    // not know.
                    GPIO_InitTypeDef init{GPIO_PIN_0, 0x7u, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
                    HAL_GPIO_Init(GPIOA, &init);
                }},
        BadCall{"prescaler beyond 16 bits",
                [] {
                    TIM_HandleTypeDef htim{};
                    htim.Instance = TIM4;
                    // 0x10000 is one past 0xFFFF, the largest 16-bit prescaler.
                    htim.Init.Prescaler = 0x10000u;
                    HAL_TIM_Base_Init(&htim);
                }},
        BadCall{"not a UART word length",
                [] {
                    HAL_Init();  // the tick bounds the wait for the USART
                    UART_HandleTypeDef huart{};
                    huart.Instance = USART1;
                    huart.Init.BaudRate = 115200;
                    // Word length 0x10000000u stands for a value that is not a UART word length.
                    huart.Init.WordLength = 0x10000000u;
                    huart.Init.Mode = UART_MODE_TX;
                    HAL_UART_Init(&huart);
                }}),
    [](const ::testing::TestParamInfo<BadCall>& info) { return test::case_name(info.param.what); });

// The check reports exactly one failure. 17 is 0x11; cut to four bits it is 1, which lands in the
// upper nibble as 0x10. The next IRQ's byte stays 0, so nothing spilled into it.
TEST_F(HalCoreTest, BadPriorityStillLeavesAValidPriority)
{
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    HAL_NVIC_SetPriority(EXTI3_IRQn, 17, 0);
    EXPECT_EQ(test::take_assert_failures().size(), 1u);
    // The value is cut to the 4 bits, not spilled into other bytes.
    EXPECT_EQ(mcu.cpu.priority(sim::EXC_IRQ0 + EXTI3_IRQn), 0x10u);
    EXPECT_EQ(mcu.cpu.priority(sim::EXC_IRQ0 + EXTI3_IRQn + 1), 0u);
}

} // namespace
