// The simulated Cortex-M4 core as far as the firmware can tell: PRIMASK, the
// exception states (pending, active, enabled, priority) behind the NVIC and
// SCB registers, which of them the core takes, and its sleep.
//
// The code itself runs on one of two back ends (CpuBackEnd), everything
// else being shared:
//   - native (the default): the firmware compiled for the PC runs as host
//     code and reaches the core only through the seam, so interrupts are
//     taken at those points: after every register access (Bus calls
//     take_interrupts), when PRIMASK is cleared (__enable_irq), and out of
//     __WFI, which sleeps until an interrupt is pending and wakes even with
//     PRIMASK set (the handler then runs when PRIMASK is cleared). A taken
//     interrupt calls the firmware's own handler from its vector table.
//   - emulated (sim/mcu/emu): the flashable image's instructions; the back
//     end takes interrupts between its own instruction blocks, entering and
//     leaving handlers as the core does (begin_handler, end_handler), and
//     calls wait_for_interrupt at the image's WFI.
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

// What runs the code of a handler.
class CpuBackEnd {
public:
    virtual ~CpuBackEnd() = default;

    // Whether exception `exception` has a handler to run.
    virtual bool has_handler(int exception) const = 0;
    // Runs the handler of `exception`, made active by the core, to its
    // return; `times` runs back to back (tail-chained), as a batch of
    // SysTick ticks in a sleep does, all with the clock at the last tick.
    virtual void run_handler(int exception, uint64_t times) = 0;
    // True when the core takes pending interrupts at Cpu::take_interrupts
    // (host code reaches the core only there); false for a back end that
    // takes them between its own instructions.
    virtual bool takes_interrupts_at_calls() const = 0;
};

// The native back end: handlers are host functions of the firmware's
// vector table.
class NativeCode : public CpuBackEnd {
public:
    void set_vectors(const Vector* table, std::size_t count)
    {
        vectors_ = table;
        count_ = count;
    }
    bool has_handler(int exception) const override;
    void run_handler(int exception, uint64_t times) override;
    bool takes_interrupts_at_calls() const override { return true; }

private:
    const Vector* vectors_ = nullptr;
    std::size_t count_ = 0;
};

class Cpu {
public:
    explicit Cpu(Mcu& mcu);

    // The firmware's vector table (native back end): entry n is the
    // handler of exception n.
    void set_vectors(const Vector* table, std::size_t count) { native_.set_vectors(table, count); }
    // Runs the code on `back_end` from now on (the emulated core); it must
    // outlive its use. nullptr: the native back end again.
    void set_back_end(CpuBackEnd* back_end);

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

    // For a back end that runs the instructions itself: PRIMASK as its
    // instructions left it (takes nothing: the back end does that).
    void set_primask(bool masked)
    {
        if (masked != primask_) {
            primask_ = masked;
            ++primask_calls_;
        }
    }
    // Any exception pending and enabled, whatever its priority: a cheap
    // first look before exception_to_take.
    bool any_ready() const
    {
        for (const uint64_t word : ready_) {
            if (word != 0) {
                return true;
            }
        }
        return false;
    }
    // The exception the core takes now, PRIMASK being `masked`; 0 if none.
    int exception_to_take(bool masked) const;
    // The core's entry into `exception`'s handler, `entry_cycles` before
    // its first instruction: no longer pending, active, counted. The clock
    // is the back end's to move.
    void begin_handler(int exception, cycles_t entry_cycles);
    // The return from the innermost handler: no longer active; a level
    // request still high pends it again.
    void end_handler();
    // Nested handlers, innermost last.
    const std::vector<int>& active_handlers() const { return active_stack_; }

    // The longest wait of an interrupt from becoming pending to the first
    // instruction of its handler, and whose it was (ticks run in a batch
    // left out: they run when the sleep lets them).
    cycles_t longest_latency() const { return longest_latency_; }
    int longest_latency_exception() const { return longest_latency_exception_; }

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
        cycles_t pended_at = 0;  // when it last became pending
    };

    // Makes `e` pending, noting when it became so.
    void pend(Exception& e);
    void note_latency(int exception, cycles_t entry_cycles);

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
    NativeCode native_;
    CpuBackEnd* back_end_ = &native_;
    bool takes_at_calls_ = true;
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
    cycles_t longest_latency_ = 0;
    int longest_latency_exception_ = 0;
    SleepWatch sleep_watch_;
};

} // namespace sim
