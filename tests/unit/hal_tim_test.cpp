// TIM4 through the library: the board's time base (72 MHz / 2250 = 32 000
// counts a second, free-running over 16 bits), compare channel 1 for the
// wake-up alarm, and the order in which the interrupt handler serves the
// events.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/hal_test_board.h"
#include "case_name.h"

namespace {

// The callbacks' record: "cc1" for a compare event on channel 1 (with
// "+uif" when the update flag was still up then), "update" for an overflow.
std::vector<std::string> g_events;

} // namespace

// Defined at global scope, outside the anonymous namespace, so the library's handler calls this
// one. It reads UIF at the moment of the call, so "cc1+uif" shows the compare was served while the
// update was still pending.
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim)
{
    std::string event = htim->Channel == HAL_TIM_ACTIVE_CHANNEL_1 ? "cc1" : "cc?";
    if ((uint32_t(htim->Instance->SR) & TIM_SR_UIF) != 0u) {
        event += "+uif";
    }
    g_events.push_back(event);
}

// Records each counter overflow the handler reports.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef*)
{
    g_events.push_back("update");
}

namespace {

// g_events is global and shared by every test, so SetUp empties it first; TIM4's clock is enabled
// before any register is touched.
class HalTimTest : public test::HalBoard {
protected:
    void SetUp() override
    {
        g_events.clear();
        start_board_clocks();
        __HAL_RCC_TIM4_CLK_ENABLE();
    }

    // As the board sets TIM4 up; the counter is not started.
    void init_board_timer()
    {
        htim.Instance = TIM4;
        // PSC 2249 divides by 2250; with Period 65535 the counter wraps every 65 536 counts, which
        // at 32 000 a second is 2.048 s.
        htim.Init.Prescaler = 2249;
        htim.Init.CounterMode = TIM_COUNTERMODE_UP;
        htim.Init.Period = 65535;
        htim.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
        htim.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
        // OC_Init rather than Base_Init, so channel 1 can then be set up as an output compare.
        ASSERT_EQ(HAL_TIM_OC_Init(&htim), HAL_OK);

        TIM_MasterConfigTypeDef master{};
        master.MasterOutputTrigger = TIM_TRGO_RESET;
        master.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
        ASSERT_EQ(HAL_TIMEx_MasterConfigSynchronization(&htim, &master), HAL_OK);

        TIM_OC_InitTypeDef oc{};
        // Timing mode drives no pin: a match only raises CC1IF.
        oc.OCMode = TIM_OCMODE_TIMING;
        oc.Pulse = 0;
        oc.OCPolarity = TIM_OCPOLARITY_HIGH;
        oc.OCFastMode = TIM_OCFAST_DISABLE;
        ASSERT_EQ(HAL_TIM_OC_ConfigChannel(&htim, &oc, TIM_CHANNEL_1), HAL_OK);
    }

    uint32_t count() { return __HAL_TIM_GET_COUNTER(&htim); }

    TIM_HandleTypeDef htim{};
};

TEST_F(HalTimTest, BoardTimeBaseIsSetUpAndStopped)
{
    init_board_timer();

    EXPECT_EQ(uint32_t(TIM4->PSC), 2249u);
    EXPECT_EQ(uint32_t(TIM4->ARR), 65535u);
    const uint32_t cr1 = TIM4->CR1;
    EXPECT_EQ(cr1 & TIM_CR1_CEN, 0u) << "not started here";
    EXPECT_EQ(cr1 & (TIM_CR1_DIR | TIM_CR1_CMS_Msk | TIM_CR1_CKD_Msk | TIM_CR1_ARPE), 0u);
    EXPECT_EQ(uint32_t(TIM4->CCMR1) & (TIM_CCMR1_CC1S_Msk | TIM_CCMR1_OC1M_Msk | TIM_CCMR1_OC1M_3), 0u)
        << "channel 1: output, frozen (timing only)";
    EXPECT_EQ(uint32_t(TIM4->CCER) & (TIM_CCER_CC1E | TIM_CCER_CC1P), 0u);
    EXPECT_EQ(uint32_t(TIM4->CCR1), 0u);
    EXPECT_EQ(uint32_t(TIM4->CR2) & TIM_CR2_MMS_Msk, 0u);
    EXPECT_EQ(uint32_t(TIM4->SMCR) & TIM_SMCR_MSM, 0u);
    EXPECT_EQ(uint32_t(TIM4->DIER), 0u);

    // CEN is clear, so 5 ms of clock leaves the count where it was.
    const uint32_t before = count();
    mcu.clock.advance_by(sim::ms_to_cycles(5));
    EXPECT_EQ(count(), before);
}

TEST_F(HalTimTest, StartedCounterRunsAt32kHzFromTheFirstTick)
{
    init_board_timer();
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&htim), HAL_OK);

    EXPECT_NE(uint32_t(TIM4->CR1) & TIM_CR1_CEN, 0u);
    EXPECT_NE(uint32_t(TIM4->DIER) & TIM_DIER_UIE, 0u);
    // Loading the prescaler is not an overflow: no period has elapsed.
    EXPECT_EQ(uint32_t(TIM4->SR) & TIM_SR_UIF, 0u);

    // The prescaler is in force at once, not only after the first wrap.
    const uint32_t before = count();
    mcu.clock.advance_by(sim::ms_to_cycles(10));
    // 10 ms at 32 000 counts a second is 320 counts.
    EXPECT_EQ(count() - before, 320u);
}

TEST_F(HalTimTest, CounterWrapsAfter65536CountsAndRaisesTheUpdate)
{
    init_board_timer();
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&htim), HAL_OK);
    // 2 048 000 us is one full wrap; stopping 100 us short leaves UIF clear, and 200 us more
    // passes the wrap by 100 us, about 3 counts, hence below 10.
    mcu.clock.advance_by(sim::us_to_cycles(2'048'000) - sim::us_to_cycles(100));
    EXPECT_EQ(uint32_t(TIM4->SR) & TIM_SR_UIF, 0u);
    mcu.clock.advance_by(sim::us_to_cycles(200));
    EXPECT_NE(uint32_t(TIM4->SR) & TIM_SR_UIF, 0u);
    EXPECT_LT(count(), 10u);
}

TEST_F(HalTimTest, ClearingOneFlagLeavesTheOthers)
{
    init_board_timer();
    // UG and CC1G raise both flags at once, so the check shows that clearing CC1 leaves UIF up.
    TIM4->EGR = TIM_EGR_UG | TIM_EGR_CC1G;
    __HAL_TIM_CLEAR_FLAG(&htim, TIM_FLAG_CC1);
    EXPECT_FALSE(__HAL_TIM_GET_FLAG(&htim, TIM_FLAG_CC1));
    EXPECT_TRUE(__HAL_TIM_GET_FLAG(&htim, TIM_FLAG_UPDATE));
}

TEST_F(HalTimTest, CompareMacrosReachTheChannelsRegister)
{
    init_board_timer();
    // Channel 3 was never configured, yet the macro still writes CCR3.
    __HAL_TIM_SET_COMPARE(&htim, TIM_CHANNEL_1, 12345u);
    __HAL_TIM_SET_COMPARE(&htim, TIM_CHANNEL_3, 777u);
    EXPECT_EQ(uint32_t(TIM4->CCR1), 12345u);
    EXPECT_EQ(uint32_t(TIM4->CCR3), 777u);
    EXPECT_EQ(__HAL_TIM_GET_COMPARE(&htim, TIM_CHANNEL_1), 12345u);
}

// Which events the handler serves: those both pending and enabled, the
// compare channel before the update.
struct DispatchCase {
    // Name printed for the case and turned into its test name.
    const char* what;
    uint32_t enabled;  // DIER
    uint32_t raised;   // EGR
    std::vector<std::string> events;
    uint32_t flags_left;  // SR afterwards
};

// Lets the test framework print a case by its name alone instead of its raw bytes.
void PrintTo(const DispatchCase& c, std::ostream* os)
{
    *os << c.what;
}

class HalTimDispatchTest : public HalTimTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(HalTimDispatchTest, ServesPendingEnabledEventsCompareFirst)
{
    const DispatchCase& c = GetParam();
    init_board_timer();
    // DIER is written before EGR; EGR raises the flags whether or not they are enabled, and the
    // handler serves only the enabled ones.
    TIM4->DIER = c.enabled;
    TIM4->EGR = c.raised;

    HAL_TIM_IRQHandler(&htim);

    EXPECT_EQ(g_events, c.events);
    EXPECT_EQ(uint32_t(TIM4->SR) & (TIM_SR_UIF | TIM_SR_CC1IF), c.flags_left);
    // After serving, the handler leaves the active channel cleared.
    EXPECT_EQ(htim.Channel, HAL_TIM_ACTIVE_CHANNEL_CLEARED);
}

// In "both" the compare is served first and so still sees UIF; in "compare not enabled" CC1IF
// stays pending because the handler skips it.
INSTANTIATE_TEST_SUITE_P(
    Events, HalTimDispatchTest,
    ::testing::Values(
        DispatchCase{"both", TIM_DIER_UIE | TIM_DIER_CC1IE, TIM_EGR_UG | TIM_EGR_CC1G, {"cc1+uif", "update"}, 0u},
        DispatchCase{"compare only", TIM_DIER_UIE | TIM_DIER_CC1IE, TIM_EGR_CC1G, {"cc1"}, 0u},
        DispatchCase{"compare not enabled", TIM_DIER_UIE, TIM_EGR_UG | TIM_EGR_CC1G, {"update"}, TIM_SR_CC1IF},
        DispatchCase{"nothing pending", TIM_DIER_UIE | TIM_DIER_CC1IE, 0u, {}, 0u}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return test::case_name(info.param.what); });

// The lambda captures nothing, so it reaches the handle through a static pointer set before the
// handler is installed.
TEST_F(HalTimTest, OverflowInterruptReachesTheCallbackThroughTheVector)
{
    static TIM_HandleTypeDef* s_htim = nullptr;
    s_htim = &htim;
    set_handler(TIM4_IRQn, [] { HAL_TIM_IRQHandler(s_htim); });
    init_board_timer();
    HAL_NVIC_SetPriority(TIM4_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(TIM4_IRQn);
    ASSERT_EQ(HAL_TIM_Base_Start_IT(&htim), HAL_OK);

    // 4 106 ms spans the wraps at 2 048 and 4 096 ms: two updates, each through the NVIC and the
    // TIM4 vector.
    HAL_Delay(2 * 2048 + 10);

    EXPECT_EQ(g_events, (std::vector<std::string>{"update", "update"}));
}

} // namespace
