// The emulated core on the board's register models: exceptions taken and
// returned as the Cortex-M4 does (frames, priorities, nesting,
// tail-chaining, PRIMASK), WFI and SysTick, the time instructions take, the
// stack's high-water mark, and the faults it reports. Each test runs one
// program of snippets.s from reset on a fresh board.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "snippet_run.h"

namespace emutest {
namespace {

using Log = std::vector<uint32_t>;
constexpr uint32_t THREAD_DONE = 0x77;
// At reset the core runs from the 8 MHz internal oscillator: each of its
// cycles is 9 counts of the 72 MHz clock.
constexpr sim::cycles_t AT_8_MHZ = 9;

TEST(EmulatedCore, TakesAPendingInterruptAndComesBackWithEveryRegister)
{
    SnippetRun r("take_and_return");
    r.run(sim::ms_to_cycles(1));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    EXPECT_EQ(r.log(), (Log{1, 2, THREAD_DONE}));
    // The handler left other values in r0-r3 and r12; the frame brings the
    // interrupted code's back, the callee-saved ones it kept itself.
    const uint32_t sp = r.word_at("saved_sp");
    const std::vector<uint32_t> expected = {0xA0, 0xA1, 0xA2, 0xA3, 0x44444444, 0x55555555, 0x66666666,
                                            0x77777777, 0x88888888, 0x99999999, 0xAAAAAAAA, 0xBBBBBBBB,
                                            0xCCCCCCCC};
    std::vector<uint32_t> saved;
    for (uint32_t i = 0; i < expected.size(); ++i) {
        saved.push_back(r.core().word(sp + 4 * i));
    }
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(r.mcu().cpu.handler_runs(sim::EXC_IRQ0 + 9), 1u);
    EXPECT_TRUE(r.mcu().cpu.active_handlers().empty());
}

struct OrderCase {
    const char* name;
    const char* entry;
    Log log;
};

// Failure messages name the case.
void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class HandlerOrder : public ::testing::TestWithParam<OrderCase> {};

// A (priority 0x80) pends B (0x40) or C (0x80) while it runs.
TEST_P(HandlerOrder, FollowsThePriorities)
{
    SnippetRun r(GetParam().entry);
    r.run(sim::ms_to_cycles(1));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    EXPECT_EQ(r.log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerOrder,
    ::testing::Values(OrderCase{"HigherPriorityNestsInside", "nesting", {1, 3, 2, THREAD_DONE}},
                      OrderCase{"SamePriorityWaitsForTheReturn", "tail_chain", {1, 2, 4, THREAD_DONE}},
                      OrderCase{"PrimaskHoldsItBackUntilCleared", "primask", {0x10, 1, 2, 0x11}}),
    [](const auto& info) { return std::string(info.param.name); });

// C, pending when A returns, starts on A's frame: 6 cycles of
// tail-chaining, not an unstacking (10) and a new entry (12), then its
// first block (the log's first four instructions: two loads of 2 cycles,
// two of 1, plus the refill of 2 after the branch, no wait states at
// 8 MHz).
TEST(EmulatedCore, TailChainsIntoTheNextHandler)
{
    SnippetRun r("tail_chain");
    sim::cycles_t returning = 0;
    sim::cycles_t started = 0;
    r.core().on_reaching(r.address_of("irq_a_return"), [&] { returning = r.mcu().clock.now(); });
    r.core().on_reaching(r.address_of("irq_c"), [&] { started = r.mcu().clock.now(); });
    r.run(sim::ms_to_cycles(1));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    ASSERT_NE(started, 0u);
    EXPECT_EQ(started - returning, (6 + 2 + 2 + 1 + 1 + 2) * AT_8_MHZ);
}

TEST(EmulatedCore, WfiSleepsUntilSysTick)
{
    SnippetRun r("wfi_systick");
    r.run(sim::us_to_cycles(3500));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    EXPECT_EQ(r.log(), (Log{0x15, 0x20, 0x15, 0x20, 0x15, 0x20}));
    // Three sleeps of nearly a millisecond each, and a half one at the end.
    EXPECT_GT(r.mcu().cpu.sleep_cycles(), sim::us_to_cycles(3300));
    EXPECT_LT(r.mcu().cpu.sleep_cycles(), sim::us_to_cycles(3500));
}

// CONTROL.FPCA set by the FPU's use: the core stacks the 26-word frame,
// hands the handler EXC_RETURN 0xFFFFFFE9 with FPCA clear, and the return
// brings S0 back.
TEST(EmulatedCore, StacksTheFpContextWhenTheFpuIsInUse)
{
    SnippetRun r("fp_frame");
    r.run(sim::ms_to_cycles(1));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    constexpr uint32_t FPCA = 1u << 2;
    EXPECT_EQ(r.word_at("fp_seen", 0) & FPCA, FPCA) << "CONTROL before the interrupt";
    EXPECT_EQ(r.word_at("fp_seen", 4) & FPCA, 0u) << "CONTROL as the handler starts";
    EXPECT_EQ(r.word_at("fp_seen", 8), 0xFFFFFFE9u) << "the handler's LR";
    EXPECT_EQ(r.word_at("fp_seen", 12), 0x3F800000u) << "S0 after the return";
    EXPECT_EQ(r.core().figures().stack_high_water, 0x68u);
}

struct MaskedSleepCase {
    const char* name;
    sim::SysTickMode mode;
    uint32_t ticks_min;
    uint32_t ticks_max;
    std::size_t instants_max;  // the clock instants the ticks' handler started at
};

// Failure messages name the case.
void PrintTo(const MaskedSleepCase& c, std::ostream* os)
{
    *os << c.name;
}

class MaskedSleep : public ::testing::TestWithParam<MaskedSleepCase> {};

// A core asleep with PRIMASK set for good: on the chip no tick handler
// runs. A batched sleep runs them in the sleep, as the host build does,
// back to back with the clock standing at the last tick's (up to the next
// other event, here the end of the run, so a batch and the last tick or
// two); the clock ends where it would have.
TEST_P(MaskedSleep, RunsTheTicksOnlyWhenBatched)
{
    const MaskedSleepCase& c = GetParam();
    SnippetRun r("masked_sleep", c.mode);
    std::set<sim::cycles_t> instants;
    r.core().on_reaching(r.address_of("SysTick_Handler"), [&] { instants.insert(r.mcu().clock.now()); });
    r.run(sim::ms_to_cycles(100));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    const uint32_t ticks = r.word_at("ticks");
    EXPECT_GE(ticks, c.ticks_min);
    EXPECT_LE(ticks, c.ticks_max);
    EXPECT_EQ(r.mcu().cpu.handler_runs(sim::EXC_SYSTICK), ticks);
    EXPECT_LE(instants.size(), c.instants_max);
    EXPECT_EQ(r.mcu().clock.now(), sim::ms_to_cycles(100));
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskedSleep,
                         ::testing::Values(MaskedSleepCase{"Exact", sim::SysTickMode::exact, 0, 0, 0},
                                           MaskedSleepCase{"Batched", sim::SysTickMode::batched, 98, 100, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LoopCase {
    const char* name;
    const char* turn;
    sim::cycles_t per_turn;
};

// Failure messages name the case.
void PrintTo(const LoopCase& c, std::ostream* os)
{
    *os << c.name;
}

class LoopTime : public ::testing::TestWithParam<LoopCase> {};

// A turn of `adds; subs; bne` is three 1-cycle instructions and the refill
// of 2 after the branch; `ldr; subs; bne` has a 2-cycle load and the
// register model's bus access of 4 counts. At 8 MHz there are no wait
// states, and a core cycle is 9 counts.
TEST_P(LoopTime, CostsItsCyclesByTheManual)
{
    SnippetRun r(GetParam().name);
    std::vector<sim::cycles_t> reached;
    r.core().on_reaching(r.address_of(GetParam().turn), [&] { reached.push_back(r.mcu().clock.now()); });
    r.run(sim::ms_to_cycles(20));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    ASSERT_EQ(reached.size(), 1000u);
    // From the second turn on, each starts its own block.
    EXPECT_EQ(reached[999] - reached[1], 998 * GetParam().per_turn);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopTime,
                         ::testing::Values(LoopCase{"count_loop", "count_loop_turn", (3 + 2) * AT_8_MHZ},
                                           LoopCase{"register_loop", "register_loop_turn",
                                                    (2 + 1 + 1 + 2) * AT_8_MHZ + sim::BUS_ACCESS_CYCLES}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PollCase {
    const char* name;
    bool idle;       // whether its turns can be taken in one step
    uint32_t ticks;  // SysTick's ticks during the wait
};

// Failure messages name the case.
void PrintTo(const PollCase& c, std::ostream* os)
{
    *os << c.name;
}

// What a run of a polling program came to.
struct PollOutcome {
    std::vector<uint32_t> wait_end;
    Log log;
    uint64_t instructions;
    sim::cycles_t busy;
    uint64_t accesses;
    uint64_t idle_turns;
    bool operator==(const PollOutcome& o) const
    {
        return wait_end == o.wait_end && log == o.log && instructions == o.instructions && busy == o.busy &&
               accesses == o.accesses;
    }
};

void PrintTo(const PollOutcome& o, std::ostream* os)
{
    *os << "wait ended at SysTick count " << o.wait_end[0] << " after " << o.wait_end[1] << " ticks (word "
        << o.wait_end[2] << "); " << o.log.size() << " log entries, " << o.instructions << " instructions, busy "
        << o.busy << ", " << o.accesses << " register accesses, " << o.idle_turns << " idle turns";
}

PollOutcome run_polling(const char* entry, bool skip)
{
    SnippetRun r(entry);
    r.core().set_idle_skip(skip);
    r.run(sim::ms_to_cycles(12));
    EXPECT_FALSE(r.fault()) << r.fault()->text();
    const sim::CoreFigures f = r.core().figures();
    return PollOutcome{{r.word_at("wait_end"), r.word_at("wait_end", 4), r.word_at("wait_end", 8)},
                       r.log(),
                       f.instructions,
                       f.busy_cycles,
                       r.mcu().bus.accesses(),
                       f.idle_turns};
}

class PollingLoop : public ::testing::TestWithParam<PollCase> {};

// A wait for the end of a byte at 1200 baud (8.3 ms: eight ticks), or for a
// timer's count whose value changes every 500 us, SysTick ticking
// meanwhile: taking its idle turns in one step leaves everything as turn by
// turn: the cycle the wait ends at (SysTick's count read right after it),
// the ticks taken during it, the instructions, the busy time, the register
// accesses. Turns that store or change a register are never taken so.
TEST_P(PollingLoop, EndsAtTheSameCycleWithIdleTurnsTakenInOneStep)
{
    const PollOutcome skipped = run_polling(GetParam().name, true);
    const PollOutcome one_by_one = run_polling(GetParam().name, false);
    EXPECT_EQ(skipped, one_by_one);
    EXPECT_EQ(one_by_one.wait_end[1], GetParam().ticks);
    EXPECT_EQ(one_by_one.idle_turns, 0u);
    if (GetParam().idle) {
        EXPECT_GT(skipped.idle_turns, 1000u);  // most of the wait's turns
    } else {
        EXPECT_EQ(skipped.idle_turns, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollingLoop,
                         ::testing::Values(PollCase{"poll_flag", true, 8}, PollCase{"poll_flag_storing", false, 8},
                                           PollCase{"poll_flag_counting", false, 8}, PollCase{"poll_count", true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// 200 bytes of the program's own, the 32-byte frame of the interrupt and
// the handler's push of two registers.
TEST(EmulatedCore, StackHighWaterMarkCountsExceptionFrames)
{
    SnippetRun r("deep_stack");
    r.run(sim::ms_to_cycles(1));
    ASSERT_FALSE(r.fault()) << r.fault()->text();
    const sim::CoreFigures f = r.core().figures();
    EXPECT_EQ(f.stack_high_water, 200u + 32u + 8u);
    EXPECT_EQ(f.stack_reserve, 0x400u);
}

struct FaultCase {
    const char* name;
    const char* entry;
    const char* kind;       // part of the report's kind
    const char* pc_place;   // the start of where PC falls, "" for nowhere, "*" for anywhere
    const char* detail;     // part of the detail, "" for any
};

// Failure messages name the case.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, EndTheRunWithAReadableReport)
{
    const FaultCase& c = GetParam();
    SnippetRun r(c.entry);
    r.run(sim::ms_to_cycles(50));
    ASSERT_TRUE(r.fault()) << "no fault; log " << ::testing::PrintToString(r.log());
    const sim::FaultReport& f = *r.fault();
    EXPECT_NE(f.kind.find(c.kind), std::string::npos) << f.text();
    if (std::string(c.pc_place) != "*") {
        EXPECT_EQ(f.pc_place.rfind(c.pc_place, 0), 0u) << f.text();
    }
    if (std::string(c.pc_place).empty()) {
        EXPECT_EQ(f.pc_place, "") << f.text();
    }
    EXPECT_NE(f.detail.find(c.detail), std::string::npos) << f.text();
    EXPECT_NE(f.text().find(f.kind), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"BranchToNowhere", "branch_nowhere", "instruction fetch from an address with no memory", "",
                  "branch_nowhere"},
        FaultCase{"UndefinedInstruction", "undefined", "invalid instruction", "undefined + 0x6", ""},
        FaultCase{"WriteToFlash", "write_flash", "a write to flash", "write_flash", ""},
        FaultCase{"RegisterNobodyAnswers", "read_nothing", "a read of a register no model answers", "read_nothing",
                  "0x40000C00"},
        FaultCase{"Breakpoint", "breakpoint", "breakpoint", "breakpoint", ""},
        FaultCase{"SupervisorCall", "supervisor_call", "supervisor call", "supervisor_call", ""},
        FaultCase{"VectorWithoutThumbBit", "even_vector", "a vector without the Thumb bit", "even_vector", ""},
        FaultCase{"ReturnToHandlerModeFromTheOnlyHandler", "return_f1", "EXC_RETURN the core refuses", "irq_f1",
                  "0xFFFFFFF1: a return to handler mode with no other handler active"},
        FaultCase{"ReservedExcReturn", "return_f5", "EXC_RETURN the core refuses", "irq_f5",
                  "0xFFFFFFF5: a reserved EXC_RETURN value"},
        FaultCase{"ReturnOnTheProcessStack", "return_fd", "EXC_RETURN the core refuses", "irq_fd",
                  "0xFFFFFFFD: a return on the process stack"},
        FaultCase{"StackBelowItsReserve", "overflow", "a stack overflow below the linker's reserve", "*", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The report names the function the branch was taken in, by LR.
TEST(EmulatedCore, BranchToNowhereNamesTheCaller)
{
    SnippetRun r("branch_nowhere");
    r.run(sim::ms_to_cycles(1));
    ASSERT_TRUE(r.fault());
    EXPECT_EQ(r.fault()->pc, 0x30000000u);
    EXPECT_EQ(r.fault()->lr_place.rfind("branch_nowhere + 0x", 0), 0u) << r.fault()->text();
}

}  // namespace
}  // namespace emutest
