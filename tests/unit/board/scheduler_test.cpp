// The scheduler and its run loop on the simulated board: order of immediate
// and timed jobs, moving jobs between times and queues, deadlines across the
// signed wrap of the time, and sleeping until an interrupt queues work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "oskelo.h"

namespace {

struct Ran {
    std::string name;
    ostime_t at;
};
std::vector<Ran> g_ran;

struct NamedJob {
    osjob_t job;
    const char* name;
};

void record(osjob_t* job)
{
    // The job is the first member of its NamedJob.
    const auto* named = reinterpret_cast<NamedJob*>(job);
    g_ran.push_back({named->name, os_getTime()});
}

class Scheduler : public test::BoardFixture {
protected:
    explicit Scheduler(bool systick = true) : BoardFixture(systick) { g_ran.clear(); }

    ~Scheduler() override
    {
        // Jobs live in this fixture: none may stay queued past it.
        for (NamedJob* job : {&a, &b, &c}) {
            os_clearCallback(&job->job);
        }
    }

    // Runs the loop until `length` of simulated time has passed.
    void run_for(sim::cycles_t length)
    {
        mcu.clock.stop_at(mcu.clock.now() + length);
        EXPECT_THROW(os_runloop(), sim::Stop);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const Ran& r : g_ran) {
            out.push_back(r.name);
        }
        return out;
    }

    NamedJob a{{}, "a"};
    NamedJob b{{}, "b"};
    NamedJob c{{}, "c"};
};

using Names = std::vector<std::string>;

TEST_F(Scheduler, ImmediateJobsRunFirstInFirstOut)
{
    os_setCallback(&a.job, record);
    os_setCallback(&b.job, record);
    os_setCallback(&c.job, record);
    run_for(sim::ms_to_cycles(1));
    EXPECT_EQ(names(), (Names{"a", "b", "c"}));
}

TEST_F(Scheduler, SettingAnImmediateJobAgainMovesItToTheTail)
{
    os_setCallback(&a.job, record);
    os_setCallback(&b.job, record);
    os_setCallback(&a.job, record);
    run_for(sim::ms_to_cycles(1));
    EXPECT_EQ(names(), (Names{"b", "a"}));
}

TEST_F(Scheduler, TimedJobsRunInDeadlineOrderAtTheirTime)
{
    const ostime_t now = os_getTime();
    os_setTimedCallback(&a.job, now + ms2osticks(30), record);
    os_setTimedCallback(&b.job, now + ms2osticks(10), record);
    os_setTimedCallback(&c.job, now + ms2osticks(20), record);
    run_for(sim::ms_to_cycles(50));
    ASSERT_EQ(names(), (Names{"b", "c", "a"}));
    const ostime_t expected[] = {ms2osticks(10), ms2osticks(20), ms2osticks(30)};
    for (int i = 0; i < 3; ++i) {
        const ostime_t late = g_ran[i].at - (now + expected[i]);
        EXPECT_GE(late, -4) << "due up to 4 ticks early";
        EXPECT_LE(late, 4);
    }
}

TEST_F(Scheduler, EqualDeadlinesRunInTheOrderTheyWereSet)
{
    const ostime_t t = os_getTime() + ms2osticks(5);
    os_setTimedCallback(&c.job, t, record);
    os_setTimedCallback(&a.job, t, record);
    os_setTimedCallback(&b.job, t, record);
    run_for(sim::ms_to_cycles(10));
    EXPECT_EQ(names(), (Names{"c", "a", "b"}));
}

TEST_F(Scheduler, SettingATimedJobAgainMovesItAndItRunsOnce)
{
    const ostime_t now = os_getTime();
    os_setTimedCallback(&a.job, now + ms2osticks(5), record);
    os_setTimedCallback(&a.job, now + ms2osticks(40), record);
    run_for(sim::ms_to_cycles(60));
    ASSERT_EQ(names(), (Names{"a"}));
    EXPECT_GE(g_ran[0].at - now, ms2osticks(40) - 4);
}

TEST_F(Scheduler, PastDeadlineRunsAfterTheImmediateJobsQueuedBefore)
{
    os_setTimedCallback(&a.job, os_getTime() - 1000, record);
    os_setCallback(&b.job, record);
    os_setCallback(&c.job, record);
    run_for(sim::ms_to_cycles(1));
    EXPECT_EQ(names(), (Names{"b", "c", "a"}));
}

TEST_F(Scheduler, AJobIsInOneQueueOnly)
{
    // Immediate, then timed: it leaves the immediate queue.
    os_setCallback(&a.job, record);
    os_setTimedCallback(&a.job, os_getTime() + ms2osticks(20), record);
    // Timed, then immediate: it leaves the timed queue.
    os_setTimedCallback(&b.job, os_getTime() + ms2osticks(10), record);
    os_setCallback(&b.job, record);
    run_for(sim::ms_to_cycles(40));
    EXPECT_EQ(names(), (Names{"b", "a"}));
}

TEST_F(Scheduler, ClearingTakesAJobOutOfEitherQueueAndIgnoresAnIdleOne)
{
    os_setCallback(&a.job, record);
    os_setTimedCallback(&b.job, os_getTime() + ms2osticks(5), record);
    os_clearCallback(&a.job);
    os_clearCallback(&b.job);
    os_clearCallback(&c.job);  // in no queue
    os_setCallback(&c.job, record);
    run_for(sim::ms_to_cycles(10));
    EXPECT_EQ(names(), (Names{"c"}));
}

// An interrupt source whose handler queues a job, as the radio's does.
NamedJob g_fromIrq{{}, "irq"};
void queueFromInterrupt()
{
    sim::Mcu::current().cpu.set_irq_line(EXTI3_IRQn, false);
    os_setCallback(&g_fromIrq.job, record);
}

TEST_F(Scheduler, IdleLoopSleepsUntilAnInterruptQueuesAJob)
{
    set_handler(EXTI3_IRQn, queueFromInterrupt);
    test::LineAt line(mcu, EXTI3_IRQn);
    const sim::cycles_t when = mcu.clock.now() + sim::ms_to_cycles(25);
    line.raise_at(when);
    const uint64_t accesses = mcu.bus.accesses();
    run_for(sim::ms_to_cycles(30));
    ASSERT_EQ(names(), (Names{"irq"}));
    // Asleep rather than polling: a handful of accesses per millisecond tick.
    EXPECT_LT(mcu.bus.accesses() - accesses, 30u * 40u);
}

class SchedulerLongRun : public Scheduler {
protected:
    SchedulerLongRun() : Scheduler(false) {}
};

TEST_F(SchedulerLongRun, DeadlinesAcrossTheSignedWrapRunInTimeOrder)
{
    // 0x7FFFFFFF is the last positive time; the count then goes negative.
    // The later deadline is set first and is the larger as a signed value.
    const ostime_t before = ostime_t(0x7FFFFFF0);
    const ostime_t after = ostime_t(u4_t(0x80000010));
    os_setTimedCallback(&b.job, after, record);
    os_setTimedCallback(&a.job, before, record);
    // About 18.6 hours from start-up: the loop wakes every 2 s to re-arm.
    const sim::cycles_t until = sim::cycles_t(u4_t(after) + 1000) * 2250;
    run_for(until - mcu.clock.now());
    ASSERT_EQ(names(), (Names{"a", "b"}));
    EXPECT_LE(std::abs(os_timeDiff(g_ran[0].at, before)), 4);
    EXPECT_LE(std::abs(os_timeDiff(g_ran[1].at, after)), 4);
}

} // namespace

namespace {

struct Conversion {
    const char* what;
    ostime_t got;
    ostime_t want;
};

TEST(TimeConversions, TruncateRoundOrCeilAsNamed)
{
    const Conversion cases[] = {
        {"us2osticks(31)", us2osticks(31), 0},
        {"us2osticksCeil(31)", us2osticksCeil(31), 1},
        {"us2osticksRound(16)", us2osticksRound(16), 1},
        {"us2osticksRound(15)", us2osticksRound(15), 0},
        {"ms2osticks(1)", ms2osticks(1), 32},
        {"ms2osticksCeil(1)", ms2osticksCeil(1), 32},
        {"sec2osticks(120)", sec2osticks(120), 3840000},
        {"us2osticks(-31)", us2osticks(-31), 0},
        {"RX_RAMPUP", RX_RAMPUP, 64},
        {"osticks2ms(32)", osticks2ms(32), 1},
        {"osticks2us(1)", osticks2us(1), 31},
        // Large values stay exact: the arithmetic is 64-bit.
        {"ms2osticks(36000000)", ms2osticks(36000000), 1152000000},
    };
    for (const Conversion& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

} // namespace
