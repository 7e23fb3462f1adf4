// The simulated core: where interrupts are taken (after a register access,
// at the release of PRIMASK, out of WFI), priorities, the stop signal and
// SysTick in exact and batched mode.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core_cm4.h"
#include "irq_line.h"
#include "mcu.h"

namespace {

// Exception numbers of the handlers that ran, in order; SetUp clears it.
std::vector<int> g_log;

// One instantiation per exception number gives each vector a plain function with no captures.
template <int Exception>
void record()
{
    g_log.push_back(Exception);
}

using test::LineAt;

// Handler of TIM4 that drops its own request line, as clearing a flag does.
sim::Mcu* g_mcu = nullptr;
// Lowering the line inside the handler is what stops the core taking TIM4 again, and g_mcu must
// point at the Mcu that is running.
void tim4_handler()
{
    g_log.push_back(sim::EXC_IRQ0 + TIM4_IRQn);
    g_mcu->cpu.set_irq_line(TIM4_IRQn, false);
}

class CpuTest : public ::testing::Test {
protected:
    // Only SysTick, EXTI3 and TIM4 get handlers; every other vector stays null.
    void SetUp() override
    {
        g_log.clear();
        g_mcu = &mcu;
        vectors.fill(nullptr);
        vectors[sim::EXC_SYSTICK] = record<sim::EXC_SYSTICK>;
        vectors[sim::EXC_IRQ0 + EXTI3_IRQn] = record<sim::EXC_IRQ0 + EXTI3_IRQn>;
        vectors[sim::EXC_IRQ0 + TIM4_IRQn] = tim4_handler;
        // The table is a fixture member, so it lasts as long as mcu in each test.
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
    }

    sim::Mcu mcu;
    std::array<sim::Vector, sim::EXCEPTIONS> vectors{};
};

constexpr int TIM4_EXC = sim::EXC_IRQ0 + TIM4_IRQn;
constexpr int EXTI3_EXC = sim::EXC_IRQ0 + EXTI3_IRQn;

TEST_F(CpuTest, PendingInterruptRunsAfterTheNextRegisterAccess)
{
    NVIC_EnableIRQ(TIM4_IRQn);
    mcu.cpu.set_irq_line(TIM4_IRQn, true);
    EXPECT_TRUE(g_log.empty()) << "nothing runs between register accesses";

    (void)uint32_t(RCC->CR);
    // The read of RCC->CR just above is the register access at which the pending TIM4 was taken.
    EXPECT_EQ(g_log, std::vector<int>{TIM4_EXC});
}

TEST_F(CpuTest, PrimaskHoldsInterruptsUntilReleased)
{
    NVIC_EnableIRQ(TIM4_IRQn);
    __disable_irq();
    mcu.cpu.set_irq_line(TIM4_IRQn, true);
    (void)uint32_t(RCC->CR);
    (void)uint32_t(RCC->CFGR);
    // The two accesses made with PRIMASK set left the request pending.
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM4_IRQn), 1u);

    // Releasing PRIMASK takes the pending interrupt at once and clears its pending bit.
    __enable_irq();
    EXPECT_EQ(g_log, std::vector<int>{TIM4_EXC});
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM4_IRQn), 0u);
}

TEST_F(CpuTest, DisabledInterruptStaysPendingAndRunsWhenEnabled)
{
    mcu.cpu.set_irq_line(TIM4_IRQn, true);
    (void)uint32_t(RCC->CR);
    EXPECT_TRUE(g_log.empty());
    // Enabling the interrupt is itself a register write, and the handler has run by the time the
    // call returns.
    NVIC_EnableIRQ(TIM4_IRQn);
    EXPECT_EQ(g_log, std::vector<int>{TIM4_EXC});
}

TEST_F(CpuTest, WfiWithPrimaskSetWakesAndTheHandlerRunsAtRelease)
{
    NVIC_EnableIRQ(TIM4_IRQn);
    LineAt line(mcu, TIM4_IRQn);
    // The line rises 3 ms ahead, and WFI sleeps until then.
    line.raise_at(sim::ms_to_cycles(3));

    __disable_irq();
    __WFI();
    EXPECT_EQ(mcu.clock.now(), sim::ms_to_cycles(3)) << "the core sleeps until the request";
    EXPECT_TRUE(g_log.empty()) << "PRIMASK keeps the handler back";
    __enable_irq();
    EXPECT_EQ(g_log, std::vector<int>{TIM4_EXC});
    // wakeups counts the one return from WFI.
    EXPECT_EQ(mcu.cpu.wakeups(), 1u);
}

TEST_F(CpuTest, WfiWithInterruptsOpenRunsTheHandlerBeforeReturning)
{
    NVIC_EnableIRQ(TIM4_IRQn);
    LineAt line(mcu, TIM4_IRQn);
    line.raise_at(sim::us_to_cycles(250));
    __WFI();
    EXPECT_EQ(g_log, std::vector<int>{TIM4_EXC});
}

TEST_F(CpuTest, WfiReturnsAtOnceWhenAnInterruptIsAlreadyPending)
{
    NVIC_EnableIRQ(TIM4_IRQn);
    __disable_irq();
    // With the request already pending, WFI must not advance the clock.
    mcu.cpu.set_irq_line(TIM4_IRQn, true);
    const sim::cycles_t before = mcu.clock.now();
    __WFI();
    EXPECT_EQ(mcu.clock.now(), before);
    __enable_irq();
    EXPECT_EQ(g_log.size(), 1u);
}

TEST_F(CpuTest, WfiWithNothingToWakeItIsAnError)
{
    // Nothing is pending or scheduled, so the sleep could never end.
    EXPECT_THROW(__WFI(), std::logic_error);
}

TEST_F(CpuTest, LevelRequestStillHighPendsAgainAfterItsHandler)
{
    // EXTI3's handler does not drop its line, as a handler that forgets to
    // clear its flag: the core re-enters it until the run is stopped.
    NVIC_EnableIRQ(EXTI3_IRQn);
    // Stop is thrown from inside the register access once 100 us are reached, and in that time the
    // handler runs well over 100 times.
    mcu.clock.stop_at(sim::us_to_cycles(100));
    mcu.cpu.set_irq_line(EXTI3_IRQn, true);
    EXPECT_THROW((void)uint32_t(RCC->CR), sim::Stop);
    EXPECT_GT(g_log.size(), 100u);
}

TEST_F(CpuTest, HigherPriorityPreemptsEqualPriorityWaits)
{
    NVIC_SetPriorityGrouping(3);  // 4 bits of pre-emption priority
    NVIC_SetPriority(TIM4_IRQn, 2);
    NVIC_SetPriority(EXTI3_IRQn, 1);
    NVIC_EnableIRQ(TIM4_IRQn);
    NVIC_EnableIRQ(EXTI3_IRQn);
    __disable_irq();
    mcu.cpu.set_irq_line(TIM4_IRQn, true);
    // set_pending pends EXTI3 without any request line.
    mcu.cpu.set_pending(EXTI3_EXC);
    __enable_irq();
    EXPECT_EQ(g_log, (std::vector<int>{EXTI3_EXC, TIM4_EXC})) << "more urgent first";
}

TEST_F(CpuTest, NvicRegistersShowEnabledPendingAndPriority)
{
    NVIC_SetPriority(TIM4_IRQn, 5);
    // Only the top four priority bits are kept, so 5 reads back as 0x50.
    EXPECT_EQ(uint32_t(NVIC->IP[TIM4_IRQn]), 0x50u);
    EXPECT_EQ(NVIC_GetPriority(TIM4_IRQn), 5u);
    NVIC_SetPriority(SysTick_IRQn, 3);
    // SysTick's priority lives in SHP[11], the system handler byte for exception 15.
    EXPECT_EQ(uint32_t(SCB->SHP[11]), 0x30u);

    NVIC_SetPendingIRQ(TIM4_IRQn);
    EXPECT_EQ(uint32_t(NVIC->ISPR[0]), 1u << TIM4_IRQn);
    NVIC_ClearPendingIRQ(TIM4_IRQn);
    EXPECT_EQ(uint32_t(NVIC->ISPR[0]), 0u);

    NVIC_EnableIRQ(EXTI15_10_IRQn);
    // IRQ numbers of 32 and above live in the second word.
    EXPECT_EQ(uint32_t(NVIC->ISER[1]), 1u << (EXTI15_10_IRQn - 32));
    NVIC_DisableIRQ(EXTI15_10_IRQn);
    EXPECT_EQ(uint32_t(NVIC->ISER[1]), 0u);
}

TEST_F(CpuTest, AircrIgnoresWritesWithoutTheKey)
{
    // Without the VECTKEY in the top half the write is dropped, and the grouping stays 0.
    SCB->AIRCR = 3u << SCB_AIRCR_PRIGROUP_Pos;  // no key
    EXPECT_EQ(NVIC_GetPriorityGrouping(), 0u);
    NVIC_SetPriorityGrouping(3);
    EXPECT_EQ(NVIC_GetPriorityGrouping(), 3u);
    // Reads show the key byte-swapped, 0xFA05, in the top half.
    EXPECT_EQ(uint32_t(SCB->AIRCR) >> 16, 0xFA05u);
}

TEST_F(CpuTest, PendSysTickThroughIcsr)
{
    SCB->ICSR = SCB_ICSR_PENDSTSET_Msk;
    // The write itself is a register access: the handler has run after it.
    EXPECT_EQ(g_log, std::vector<int>{sim::EXC_SYSTICK});
    // The pending bit reads back clear once the handler has run.
    EXPECT_EQ(uint32_t(SCB->ICSR) & SCB_ICSR_PENDSTSET_Msk, 0u);
}

TEST_F(CpuTest, StopSignalEndsARunFromInsideTheTimeAdvance)
{
    mcu.clock.stop_at(sim::ms_to_cycles(10));
    try {
        for (;;) {
            (void)uint32_t(RCC->CR);  // a busy loop: every access costs time
        }
    } catch (const sim::Stop& stop) {
        // Stop carries the time it was raised at, which is exactly the stop time.
        EXPECT_EQ(stop.at, sim::ms_to_cycles(10));
    }
    EXPECT_EQ(mcu.clock.now(), sim::ms_to_cycles(10));
}

TEST_F(CpuTest, EveryRegisterAccessCostsBusCycles)
{
    const sim::cycles_t before = mcu.clock.now();
    (void)uint32_t(RCC->CR);
    RCC->CIR = 0;
    // A read and a write cost the same.
    EXPECT_EQ(mcu.clock.now() - before, 2 * sim::BUS_ACCESS_CYCLES);
}

TEST_F(CpuTest, UnmappedRegisterIsABusFault)
{
    EXPECT_THROW(mcu.bus.read(0x40007000u, 4), sim::BusFault);  // PWR: not on this board's bus
    EXPECT_THROW(mcu.bus.read(0x60000000u, 4), sim::BusFault);
}

// SysTick every millisecond from the 8 MHz reset clock, and a run loop that
// sleeps with PRIMASK set as the firmware's does. Another interrupt every
// 100 ms brings the loop out of its sleep in both modes.
struct IdleRun {
    // SysTick handler runs and WFI wakeups over one run.
    uint64_t ticks;
    uint64_t wakeups;
};

IdleRun run_idle(sim::Mcu& mcu, sim::SysTickMode mode, sim::cycles_t length)
{
    mcu.cpu.set_systick_mode(mode);
    NVIC_EnableIRQ(TIM4_IRQn);
    LineAt line(mcu, TIM4_IRQn);
    // A reload of 8000 cycles at 8 MHz gives one tick each millisecond.
    SysTick_Config(8000);
    mcu.clock.stop_at(length);
    try {
        for (;;) {
            // The TIM4 line is re-armed only once nothing is scheduled on it, so there is always
            // one event 100 ms ahead.
            if (mcu.clock.due(line) == sim::NEVER) {
                line.raise_at(mcu.clock.now() + sim::ms_to_cycles(100));
            }
            __disable_irq();
            __WFI();
            __enable_irq();
        }
    } catch (const sim::Stop&) {
    }
    // The loop above ends only through the Stop thrown at length.
    return {mcu.cpu.handler_runs(sim::EXC_SYSTICK), mcu.cpu.wakeups()};
}

TEST(SysTickModes, ExactAndBatchedCountTheSameTicksAndWakeups)
{
    IdleRun exact{};
    IdleRun batched{};
    std::array<sim::Vector, sim::EXCEPTIONS> vectors{};
    // A capture-less lambda converts to the vector's function pointer.
    vectors[sim::EXC_SYSTICK] = [] {};
    vectors[TIM4_EXC] = tim4_handler;
    {
        sim::Mcu mcu;
        // tim4_handler reaches the core through g_mcu, so it must point at each run's own Mcu.
        g_mcu = &mcu;
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
        exact = run_idle(mcu, sim::SysTickMode::exact, sim::sec_to_cycles(1));
    }
    {
        sim::Mcu mcu;
        g_mcu = &mcu;
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
        batched = run_idle(mcu, sim::SysTickMode::batched, sim::sec_to_cycles(1));
    }
    // One second of 1 ms ticks gives 1000, give or take one at the boundary.
    EXPECT_NEAR(double(exact.ticks), 1000.0, 1.0);
    EXPECT_EQ(batched.ticks, exact.ticks);
    EXPECT_EQ(batched.wakeups, exact.wakeups);
}

} // namespace
