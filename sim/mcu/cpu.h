// The simulated Cortex-M4 core as far as the firmware can tell: PRIMASK, the
// exception states (pending, active, enabled, priority) behind the NVIC and
// SCB registers, and the points where it takes an interrupt:
//   - after every register access (Bus calls take_interrupts),
//   - when PRIMASK is cleared (__enable_irq),
//   - in __WFI, which sleeps until an interrupt is pending and wakes even
//     with PRIMASK set (the handler then runs when PRIMASK is cleared).
// A taken interrupt calls the firmware's own handler from its vector table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "clock.h"

namespace sim {

class Mcu;

using Vector = void (*)();

// Exception numbers: 1..15 core exceptions, 16 + n device interrupt n.
inline constexpr int EXC_NMI = 2;
inline constexpr int EXC_HARDFAULT = 3;
inline constexpr int EXC_SVCALL = 11;
inline constexpr int EXC_PENDSV = 14;
inline constexpr int EXC_SYSTICK = 15;
inline constexpr int EXC_IRQ0 = 16;
inline constexpr int DEVICE_IRQS = 82;
inline constexpr int EXCEPTIONS = EXC_IRQ0 + DEVICE_IRQS;

enum class SysTickMode {
    // Every SysTick interrupt ends the sleep it falls into, as on the chip.
    exact,
    // SysTick interrupts that fall into a sleep taken with PRIMASK set run
    // their handler without ending the sleep; each still counts as a
    // wake-up. For long runs: the sleep lasts until something else is due,
    // and the ticks before that run one after the other at once, with the
    // clock at the last of them (the handler must not depend on the time
    // it runs at, as a tick counter's does not).
    batched,
};

class Cpu {
public:
    explicit Cpu(Mcu& mcu);

    // The firmware's vector table: entry n is the handler of exception n.
    void set_vectors(const Vector* table, std::size_t count);

    // Level of a device interrupt request line (a peripheral's flag ANDed
    // with its enable). A rising level makes the interrupt pending; a level
    // still high when its handler returns makes it pending again.
    void set_irq_line(int irqn, bool level);

    // Pending state, as the set-pending and clear-pending registers see it.
    void set_pending(int exception);
    void clear_pending(int exception);
    bool pending(int exception) const { return state_[exception].pending; }
    bool active(int exception) const { return state_[exception].active; }

    void set_enabled(int irqn, bool enabled);
    bool enabled(int irqn) const { return state_[EXC_IRQ0 + irqn].enabled; }

    // Priority byte as written to the NVIC or SCB (upper four bits used).
    void set_priority(int exception, uint8_t value);
    uint8_t priority(int exception) const { return state_[exception].priority; }
    void set_priority_grouping(uint32_t prigroup) { prigroup_ = prigroup & 7u; }
    uint32_t priority_grouping() const { return prigroup_; }

    // Exception being served (0 in thread mode) and the highest pending one
    // (0 if none), as ICSR reports them.
    int active_exception() const;
    int highest_pending() const;

    // Core instructions.
    void disable_irq()
    {
        primask_ = true;
        ++primask_calls_;
    }
    void enable_irq();
    bool primask() const { return primask_; }
    // Times PRIMASK was set or cleared so far.
    uint64_t primask_calls() const { return primask_calls_; }
    void wait_for_interrupt();

    // Takes every pending interrupt the core would take now, highest
    // priority first, each running its handler to the end.
    void take_interrupts();

    void set_systick_mode(SysTickMode mode) { systick_mode_ = mode; }
    SysTickMode systick_mode() const { return systick_mode_; }

    // Figures for the energy estimate.
    uint64_t wakeups() const { return wakeups_; }
    // Of those, the SysTick ticks run inside a sleep without ending it
    // (batched mode): their run time is not on the clock.
    uint64_t folded_wakeups() const { return folded_wakeups_; }
    cycles_t sleep_cycles() const { return sleep_cycles_; }
    uint64_t handler_runs(int exception) const { return state_[exception].runs; }
    uint64_t handlers_run() const { return handlers_run_; }

    // Told when the core falls asleep in WFI and when it wakes, with the
    // SysTick ticks folded into that sleep: the power profile's record of
    // the core. Empty functions: nobody watches.
    struct SleepWatch {
        std::function<void(cycles_t at)> asleep;
        std::function<void(cycles_t at, uint64_t folded)> awake;
    };
    void watch_sleep(SleepWatch watch) { sleep_watch_ = std::move(watch); }

private:
    struct Exception {
        bool pending = false;
        bool active = false;
        bool enabled = false;  // device interrupts; core exceptions are always enabled
        bool line = false;     // device interrupts: level of the request line
        uint8_t priority = 0;
        uint64_t runs = 0;
    };

    // Group (pre-emption) priority of an exception; lower is more urgent.
    int group_priority(int exception) const;
    int execution_priority() const;
    // Sort key of a pending exception: smaller is taken first.
    int urgency(int exception) const;
    // Highest-priority pending and enabled exception, 0 if none.
    int best_pending() const;
    bool wake_pending() const;
    void run_handler(int exception);
    bool only_systick_pending() const;
    void run_systick_batch();
    bool parked();
    // Keeps `ready_` in step with the pending and enabled state of one
    // exception; called after every change of either.
    void update_ready(int exception);

    Mcu& mcu_;
    std::array<Exception, EXCEPTIONS> state_{};
    const Vector* vectors_ = nullptr;
    std::size_t vector_count_ = 0;
    bool primask_ = false;
    uint32_t prigroup_ = 0;
    // One bit per exception that is pending and enabled (core exceptions
    // are always enabled): the interrupt check after every register access
    // looks at these words, not at every exception.
    std::array<uint64_t, (EXCEPTIONS + 63) / 64> ready_{};
    std::vector<int> active_stack_;  // nested handlers, innermost last
    SysTickMode systick_mode_ = SysTickMode::exact;
    uint64_t primask_calls_ = 0;
    uint64_t parked_marker_ = ~uint64_t{0};
    int idle_wfi_ = 0;
    uint64_t wakeups_ = 0;
    uint64_t folded_wakeups_ = 0;
    uint64_t handlers_run_ = 0;
    cycles_t sleep_cycles_ = 0;
    SleepWatch sleep_watch_;
};

} // namespace sim
