// The board port on the simulated board: its time base and alarm on TIM4,
// the lock and sleep, the radio's control lines and SPI byte, the fatal stop.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "progress_watch.h"

namespace {

using test::BoardFixture;

constexpr sim::cycles_t TICK = 2250;  // one TIM4 count at 72 MHz

class BoardPort : public BoardFixture {};

TEST_F(BoardPort, TimeCounts32000TicksASecondAcrossCounterWraps)
{
    const u4_t start = hal_ticks();
    // Two and a half counter wraps; the overflow interrupts are taken on the
    // time reads in between.
    for (int i = 0; i < 10; ++i) {
        mcu.clock.advance_by(sim::ms_to_cycles(500));
        (void)hal_ticks();
    }
    const u4_t elapsed = hal_ticks() - start;
    EXPECT_NEAR(double(elapsed), 5 * 32000.0, 1.0);
}

TEST_F(BoardPort, DeadlineFourTicksAheadIsDueFiveTicksAheadArmsTheAlarm)
{
    const u4_t now = hal_ticks();
    EXPECT_EQ(hal_checkTimer(now + 4), 1);
    EXPECT_EQ(uint32_t(TIM4->DIER) & TIM_DIER_CC1IE, 0u) << "no alarm for a due deadline";

    const u4_t later = hal_ticks() + 5;
    EXPECT_EQ(hal_checkTimer(later), 0);
    EXPECT_NE(uint32_t(TIM4->DIER) & TIM_DIER_CC1IE, 0u);
    EXPECT_NE(uint32_t(TIM4->CCER) & TIM_CCER_CC1E, 0u);
    EXPECT_EQ(uint32_t(TIM4->CCR1), (later & 0xFFFFu));
}

TEST_F(BoardPort, DeadlinesInThePastAreDueWhateverHowFar)
{
    const u4_t now = hal_ticks();
    for (u4_t back : {1u, 1000u, 65536u, 0x7FFFFFFFu}) {
        EXPECT_EQ(hal_checkTimer(now - back), 1) << back << " ticks back";
    }
}

TEST_F(BoardPort, FarDeadlineArmsTheAlarm65535TicksAhead)
{
    const uint16_t before = counter();
    EXPECT_EQ(hal_checkTimer(hal_ticks() + 100000), 0);
    const uint32_t ccr = uint32_t(TIM4->CCR1);
    // Armed 65 535 ticks ahead of the counter read inside the call.
    EXPECT_NEAR(double(uint16_t(ccr - before)), 65535.0, 2.0);
}

TEST_F(BoardPort, AlarmEndsTheSleepAtTheArmedTick)
{
    // Just past a counter wrap, so that no overflow ends the sleep first.
    mcu.clock.advance_by((65536 - counter() + 100) * TICK);
    const u4_t deadline = hal_ticks() + 320;  // 10 ms
    hal_disableIRQs();
    ASSERT_EQ(hal_checkTimer(deadline), 0);
    SysTick->CTRL = 0;  // only the alarm may end this sleep
    hal_sleep();
    hal_enableIRQs();
    const int32_t late = int32_t(hal_ticks() - deadline);
    EXPECT_GE(late, 0);
    EXPECT_LE(late, 1);
}

TEST_F(BoardPort, CheckTimerClearsTheCompareFlagAloneLeavingTheOverflowFlag)
{
    std::vector<sim::Bus::Access> writes;
    hal_disableIRQs();
    // Let the counter wrap while the lock holds the overflow interrupt back.
    mcu.clock.advance_by((65536 - counter() + 2) * TICK);
    ASSERT_NE(uint32_t(TIM4->SR) & TIM_SR_UIF, 0u);
    mcu.bus.set_observer([&](const sim::Bus::Access& a) {
        if (a.write && a.address == TIM4_BASE + 0x10) {
            writes.push_back(a);
        }
    });
    hal_checkTimer(hal_ticks() + 1000);
    mcu.bus.set_observer(nullptr);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, ~TIM_SR_CC1IF);
    EXPECT_NE(uint32_t(TIM4->SR) & TIM_SR_UIF, 0u) << "the overflow flag is the handler's";
    hal_enableIRQs();
}

TEST_F(BoardPort, OverflowPendingUnderTheLockIsCountedOnce)
{
    hal_disableIRQs();
    const u4_t before = hal_ticks();
    // Across the counter's wrap, with the overflow interrupt held back.
    mcu.clock.advance_by((65536 - counter() + 10) * TICK);
    const u4_t during = hal_ticks();
    EXPECT_NEAR(double(during - before), double(65536 - (before & 0xFFFF) + 10), 2.0);
    EXPECT_GE(during >> 16, (before >> 16) + 1) << "the pending overflow is in the time already";
    hal_enableIRQs();  // the handler counts it now
    const u4_t after = hal_ticks();
    EXPECT_GE(after, during);
    EXPECT_LT(after - during, 10u) << "and not a second time";
}

TEST_F(BoardPort, LockNestsAndOnlyTheOutermostReleaseLiftsIt)
{
    hal_disableIRQs();
    hal_disableIRQs();
    hal_disableIRQs();
    hal_enableIRQs();
    hal_enableIRQs();
    EXPECT_EQ(__get_PRIMASK(), 1u);
    hal_enableIRQs();
    EXPECT_EQ(__get_PRIMASK(), 0u);
}

std::vector<int> g_served;

void exti3_source()
{
    g_served.push_back(3);
    sim::Mcu::current().cpu.set_irq_line(EXTI3_IRQn, false);
}

TEST_F(BoardPort, SleepWithTheLockHeldWakesOnAnInterruptWhoseHandlerRunsAtTheRelease)
{
    g_served.clear();
    set_handler(EXTI3_IRQn, exti3_source);
    SysTick->CTRL = 0;
    test::LineAt line(mcu, EXTI3_IRQn);
    line.raise_at(mcu.clock.now() + sim::ms_to_cycles(7));

    hal_disableIRQs();
    hal_sleep();
    EXPECT_TRUE(g_served.empty()) << "the lock holds the handler back";
    EXPECT_GE(mcu.clock.now(), sim::ms_to_cycles(7));
    hal_enableIRQs();
    EXPECT_EQ(g_served, std::vector<int>{3});
}

TEST_F(BoardPort, RxTxSelectsOneAntennaPath)
{
    hal_pin_rxtx(1);
    EXPECT_TRUE(mcu.gpiob.level(12)) << "TX high";
    EXPECT_FALSE(mcu.gpiob.level(13)) << "RX low";
    hal_pin_rxtx(0);
    EXPECT_FALSE(mcu.gpiob.level(12));
    EXPECT_TRUE(mcu.gpiob.level(13));
}

TEST_F(BoardPort, ChipSelectFollowsNss)
{
    hal_pin_nss(1);
    EXPECT_TRUE(mcu.gpioa.level(4));
    hal_pin_nss(0);
    EXPECT_FALSE(mcu.gpioa.level(4));
}

TEST_F(BoardPort, ResetLineIsDrivenOrReleased)
{
    hal_pin_rst(1);
    EXPECT_EQ(mcu.gpioa.mode(2), sim::GpioPort::MODE_OUTPUT);
    EXPECT_TRUE(mcu.gpioa.level(2));
    hal_pin_rst(2);
    EXPECT_TRUE(mcu.gpioa.floating(2));
    hal_pin_rst(0);
    EXPECT_EQ(mcu.gpioa.mode(2), sim::GpioPort::MODE_OUTPUT);
    EXPECT_FALSE(mcu.gpioa.level(2));
    EXPECT_EQ(mcu.gpioa.pull(2), sim::GpioPort::PULL_NONE);
}

struct EchoDevice : sim::SpiDevice {
    std::vector<uint8_t> received;
    uint8_t exchange(uint8_t out) override
    {
        received.push_back(out);
        return static_cast<uint8_t>(out ^ 0xA5);
    }
};

TEST_F(BoardPort, SpiExchangesOneByteEachWay)
{
    EchoDevice device;
    mcu.spi1.attach(&device);
    const sim::cycles_t before = mcu.clock.now();
    EXPECT_EQ(hal_spi(0x42), 0x42 ^ 0xA5);
    EXPECT_EQ(hal_spi(0x80), 0x80 ^ 0xA5);
    EXPECT_EQ(device.received, (std::vector<uint8_t>{0x42, 0x80}));
    // Eight bits at 1.125 MHz each.
    EXPECT_GE(mcu.clock.now() - before, 2 * 8 * 64u);
}

// Under the lock the time base follows one uncounted overflow only: a busy
// wait up to half the counter's range ends on its tick; one beyond it is a
// caller's error and stops the device at once, parked, where it would
// otherwise spin for good (a receive window started seconds early).
struct LockedWaitCase {
    const char* name;
    u4_t ahead;
    bool ends;
};

class BoardPortLockedWait : public BoardFixture, public ::testing::WithParamInterface<LockedWaitCase> {};

TEST_P(BoardPortLockedWait, EndsOnItsTickOrStopsAtOnce)
{
    const LockedWaitCase c = GetParam();
    const sim::ProgressWatch watch{mcu};
    mcu.clock.stop_at(mcu.clock.now() + sim::sec_to_cycles(12));
    hal_disableIRQs();
    const u4_t deadline = hal_ticks() + c.ahead;
    if (c.ends) {
        hal_waitUntil(deadline);
        hal_enableIRQs();
        const int32_t late = int32_t(hal_ticks() - deadline);
        EXPECT_GE(late, 0);
        EXPECT_LE(late, 1);
        return;
    }
    EXPECT_THROW(hal_waitUntil(deadline), sim::Stop);
    EXPECT_TRUE(watch.parked()) << "spinning, not stopped";
}

INSTANTIATE_TEST_SUITE_P(Waits, BoardPortLockedWait,
                         ::testing::Values(LockedWaitCase{"HalfTheCounter", 0x8000, true},
                                           LockedWaitCase{"OneTickMore", 0x8001, false},
                                           LockedWaitCase{"SixSeconds", 192000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardPort, FatalStopHoldsEverythingUntilTheEndOfTheRun)
{
    const uint64_t overflows = mcu.cpu.handler_runs(sim::EXC_IRQ0 + TIM4_IRQn);
    mcu.clock.stop_at(mcu.clock.now() + sim::sec_to_cycles(10));
    EXPECT_THROW(hal_failed(), sim::Stop);
    EXPECT_EQ(mcu.cpu.handler_runs(sim::EXC_IRQ0 + TIM4_IRQn), overflows) << "no handler ran again";
    EXPECT_EQ(__get_PRIMASK(), 1u);
}

} // namespace
