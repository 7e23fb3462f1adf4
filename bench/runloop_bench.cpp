// Wall time of one simulated second of the firmware's idle run loop: the
// board set up as main does it, nothing queued, the loop sleeping between
// the 1 kHz SysTick interrupts and the TIM4 overflows.
#include <benchmark/benchmark.h>

#include <array>

#include "board.h"
#include "hal.h"
#include "main.h"
#include "mcu.h"
#include "oskelo.h"
#include "stm32f3xx_it.h"
#include "system_stm32f3xx.h"

namespace {

void idle_runloop_second(benchmark::State& state, sim::SysTickMode mode)
{
    std::array<sim::Vector, sim::EXCEPTIONS> vectors{};
    vectors[sim::EXC_SYSTICK] = SysTick_Handler;
    vectors[sim::EXC_IRQ0 + TIM4_IRQn] = TIM4_IRQHandler;
    uint64_t wakeups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sim::Mcu mcu;
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
        mcu.cpu.set_systick_mode(mode);
        htim4 = {};
        hspi1 = {};
        SystemCoreClock = HSI_VALUE;
        HAL_Init();
        SystemClock_Config();
        MX_GPIO_Init();
        MX_TIM4_Init();
        MX_SPI1_Init();
        HAL_TIM_Base_Start_IT(&htim4);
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
