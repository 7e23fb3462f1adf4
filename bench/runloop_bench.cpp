// Wall time of one simulated second of the firmware's idle run loop: the
// board set up as main does it, nothing queued, the loop sleeping between
// the 1 kHz SysTick interrupts and the TIM4 overflows.
#include <benchmark/benchmark.h>

#include <array>

#include "board_bringup.h"
#include "oskelo.h"

namespace {

void idle_runloop_second(benchmark::State& state, sim::SysTickMode mode)
{
    test::VectorTable vectors{};
    uint64_t wakeups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::Mcu mcu;
        mcu.cpu.set_systick_mode(mode);
        test::bring_up_board(mcu, vectors);
        hal_init();
        const uint64_t start_wakeups = mcu.cpu.wakeups();
        mcu.clock.stop_at(mcu.clock.now() + sim::sec_to_cycles(1));
        state.ResumeTiming();
        try {
            os_runloop();
        } catch (const sim::Stop&) {
        }
        wakeups = mcu.cpu.wakeups() - start_wakeups;
    }
    state.counters["wakeups"] = static_cast<double>(wakeups);
}

void BM_IdleRunLoopSecondExactSysTick(benchmark::State& state)
{
    idle_runloop_second(state, sim::SysTickMode::exact);
}

void BM_IdleRunLoopSecondBatchedSysTick(benchmark::State& state)
{
    idle_runloop_second(state, sim::SysTickMode::batched);
}

} // namespace

BENCHMARK(BM_IdleRunLoopSecondExactSysTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleRunLoopSecondBatchedSysTick)->Unit(benchmark::kMicrosecond);
