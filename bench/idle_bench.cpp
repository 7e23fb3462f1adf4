// Wall time of one simulated second of an idle core: SysTick every
// millisecond, the core sleeping in WFI with PRIMASK set between ticks, as
// the firmware's run loop does when nothing is queued.
#include <benchmark/benchmark.h>

#include <array>

#include "core_cm4.h"
#include "mcu.h"

namespace {

void idle_second(benchmark::State& state, sim::SysTickMode mode)
{
    std::array<sim::Vector, sim::EXCEPTIONS> vectors{};
    vectors[sim::EXC_SYSTICK] = [] {};
    uint64_t wakeups = 0;
    for (auto _ : state) {
        sim::Mcu mcu;
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
        mcu.cpu.set_systick_mode(mode);
        SysTick_Config(8000);  // 1 kHz from the 8 MHz reset clock
        mcu.clock.stop_at(sim::sec_to_cycles(1));
        try {
            for (;;) {
                __disable_irq();
                __WFI();
                __enable_irq();
            }
        } catch (const sim::Stop&) {
        }
        wakeups = mcu.cpu.wakeups();
    }
    state.counters["wakeups"] = static_cast<double>(wakeups);
}

void BM_IdleSecondExactSysTick(benchmark::State& state)
{
    idle_second(state, sim::SysTickMode::exact);
}

void BM_IdleSecondBatchedSysTick(benchmark::State& state)
{
    idle_second(state, sim::SysTickMode::batched);
}

} // namespace

BENCHMARK(BM_IdleSecondExactSysTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleSecondBatchedSysTick)->Unit(benchmark::kMicrosecond);
