#include "cpu.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

#include "mcu.h"

namespace sim {

namespace {

// Cycles from an interrupt becoming taken to the first instruction of its
// handler (stacking and vector fetch).
constexpr cycles_t EXCEPTION_ENTRY_CYCLES = 12;
// Execution priority of thread mode: below every configurable priority.
constexpr int THREAD_PRIORITY = 256;

bool is_device_irq(int exception)
{
    return exception >= EXC_IRQ0;
}

} // namespace

bool NativeCode::has_handler(int exception) const
{
    return vectors_ != nullptr && static_cast<std::size_t>(exception) < count_ && vectors_[exception] != nullptr;
}

void NativeCode::run_handler(int exception, uint64_t times)
{
    for (uint64_t i = 0; i < times; ++i) {
        vectors_[exception]();
    }
}

Cpu::Cpu(Mcu& mcu) : mcu_(mcu)
{
}

void Cpu::set_back_end(CpuBackEnd* back_end)
{
    back_end_ = back_end != nullptr ? back_end : &native_;
    takes_at_calls_ = back_end_->takes_interrupts_at_calls();
}

void Cpu::pend(Exception& e)
{
    if (!e.pending) {
        e.pended_at = mcu_.clock.now();
    }
    e.pending = true;
}

void Cpu::set_irq_line(int irqn, bool level)
{
    Exception& e = state_[EXC_IRQ0 + irqn];
    if (level && !e.line && !e.active) {
        pend(e);
    }
    e.line = level;
    update_ready(EXC_IRQ0 + irqn);
}

void Cpu::set_pending(int exception)
{
    pend(state_[exception]);
    update_ready(exception);
}

void Cpu::clear_pending(int exception)
{
    Exception& e = state_[exception];
    // A level request still asserted pends again at once.
    if (is_device_irq(exception) && e.line && !e.active) {
        pend(e);
    } else {
        e.pending = false;
    }
    update_ready(exception);
}

void Cpu::set_enabled(int irqn, bool enabled)
{
    state_[EXC_IRQ0 + irqn].enabled = enabled;
    update_ready(EXC_IRQ0 + irqn);
}

void Cpu::update_ready(int exception)
{
    const Exception& e = state_[exception];
    const bool ready = e.pending && (!is_device_irq(exception) || e.enabled);
    const uint64_t bit = uint64_t{1} << (exception % 64);
    uint64_t& word = ready_[exception / 64];
    word = ready ? (word | bit) : (word & ~bit);
}

void Cpu::set_priority(int exception, uint8_t value)
{
    // Only the upper bits of a priority byte exist on this core.
    state_[exception].priority = static_cast<uint8_t>(value & 0xF0u);
}

int Cpu::group_priority(int exception) const
{
    switch (exception) {
    case 1:
        return -3;  // reset
    case EXC_NMI:
        return -2;
    case EXC_HARDFAULT:
        return -1;
    default:
        break;
    }
    // PRIGROUP n: bits [n:0] of the byte are sub-priority.
    const int sub_mask = (1 << (prigroup_ + 1)) - 1;
    return state_[exception].priority & ~sub_mask;
}

int Cpu::urgency(int exception) const
{
    // Fixed-priority exceptions sit below every configurable byte value.
    const int group = group_priority(exception);
    return group < 0 ? group * 256 : (group << 8) | state_[exception].priority;
}

int Cpu::execution_priority() const
{
    int priority = THREAD_PRIORITY;
    for (int exception : active_stack_) {
        priority = std::min(priority, group_priority(exception));
    }
    return priority;
}

int Cpu::best_pending() const
{
    int best = 0;
    for (std::size_t w = 0; w < ready_.size(); ++w) {
        for (uint64_t bits = ready_[w]; bits != 0; bits &= bits - 1) {
            const int exception = static_cast<int>(w * 64) + std::countr_zero(bits);
            // Group priority first, then sub-priority; on a tie the lower
            // exception number (the scan goes up, so ties keep the first).
            if (best == 0 || urgency(exception) < urgency(best)) {
                best = exception;
            }
        }
    }
    return best;
}

int Cpu::highest_pending() const
{
    return best_pending();
}

int Cpu::active_exception() const
{
    return active_stack_.empty() ? 0 : active_stack_.back();
}

bool Cpu::wake_pending() const
{
    const int exception = best_pending();
    return exception != 0 && group_priority(exception) < execution_priority();
}

int Cpu::exception_to_take(bool masked) const
{
    const int exception = best_pending();
    if (exception == 0) {
        return 0;
    }
    const int group = group_priority(exception);
    // PRIMASK holds back every exception of configurable priority.
    if (group >= execution_priority() || (masked && group >= 0)) {
        return 0;
    }
    return exception;
}

void Cpu::note_latency(int exception, cycles_t entry_cycles)
{
    const cycles_t latency = mcu_.clock.now() + entry_cycles - state_[exception].pended_at;
    if (latency > longest_latency_) {
        longest_latency_ = latency;
        longest_latency_exception_ = exception;
    }
}

void Cpu::begin_handler(int exception, cycles_t entry_cycles)
{
    note_latency(exception, entry_cycles);
    Exception& e = state_[exception];
    e.pending = false;
    e.active = true;
    update_ready(exception);
    ++e.runs;
    ++handlers_run_;
    active_stack_.push_back(exception);
}

void Cpu::end_handler()
{
    const int exception = active_stack_.back();
    Exception& e = state_[exception];
    e.active = false;
    active_stack_.pop_back();
    if (is_device_irq(exception) && e.line) {
        pend(e);
        update_ready(exception);
    }
}

void Cpu::run_handler(int exception)
{
    if (!back_end_->has_handler(exception)) {
        throw std::logic_error("no handler in the vector table for exception " + std::to_string(exception));
    }
    begin_handler(exception, EXCEPTION_ENTRY_CYCLES);
    // Leaves the exception even when a stop signal unwinds through it.
    struct Return {
        Cpu& cpu;
        ~Return() { cpu.end_handler(); }
    } on_return{*this};
    mcu_.clock.advance_by(EXCEPTION_ENTRY_CYCLES);
    back_end_->run_handler(exception, 1);
}

void Cpu::take_interrupts()
{
    if (primask_ || !takes_at_calls_) {
        return;
    }
    for (;;) {
        const int exception = best_pending();
        if (exception == 0 || group_priority(exception) >= execution_priority()) {
            return;
        }
        run_handler(exception);
    }
}

void Cpu::enable_irq()
{
    primask_ = false;
    ++primask_calls_;
    take_interrupts();
}

bool Cpu::only_systick_pending() const
{
    const uint64_t systick = uint64_t{1} << EXC_SYSTICK;
    if (ready_[0] != systick) {
        return false;
    }
    for (std::size_t w = 1; w < ready_.size(); ++w) {
        if (ready_[w] != 0) {
            return false;
        }
    }
    return true;
}

bool Cpu::parked()
{
    // WFI returns at once while PRIMASK holds back a pending interrupt. When
    // the core comes back to WFI with no register access and no change of
    // PRIMASK since, nothing it does can ever let the interrupt in: it loops
    // for good, and only the peripherals' time moves on.
    // A few returns in a row are allowed before the core counts as parked.
    constexpr int PARKED_AFTER = 8;
    const uint64_t marker = mcu_.bus.accesses() + primask_calls_;
    idle_wfi_ = marker == parked_marker_ ? idle_wfi_ + 1 : 0;
    parked_marker_ = marker;
    return idle_wfi_ >= PARKED_AFTER;
}

void Cpu::run_systick_batch()
{
    // The ticks that end, handler entry included, before anything else is
    // due; the one next to the other event goes the usual way.
    if (state_[EXC_SYSTICK].pending || !back_end_->has_handler(EXC_SYSTICK)) {
        return;  // the usual way, which also reports a missing handler
    }
    SysTickTimer& systick = mcu_.systick;
    const cycles_t other = std::min(mcu_.clock.next_event_except(systick), mcu_.clock.stop_time());
    const cycles_t tick = mcu_.clock.due(systick);
    if (tick == NEVER || other == NEVER || tick + EXCEPTION_ENTRY_CYCLES >= other) {
        return;
    }
    const uint64_t ticks = systick.run_ahead(other - EXCEPTION_ENTRY_CYCLES - 1);
    if (ticks == 0) {
        return;
    }
    mcu_.clock.advance_to(systick.last_pend() + EXCEPTION_ENTRY_CYCLES);
    Exception& e = state_[EXC_SYSTICK];
    e.pending = false;
    update_ready(EXC_SYSTICK);
    e.runs += ticks;
    handlers_run_ += ticks;
    wakeups_ += ticks;
    folded_wakeups_ += ticks;
    e.active = true;
    active_stack_.push_back(EXC_SYSTICK);
    struct Return {
        Cpu& cpu;
        Exception& e;
        ~Return()
        {
            e.active = false;
            cpu.active_stack_.pop_back();
        }
    } on_return{*this, e};
    back_end_->run_handler(EXC_SYSTICK, ticks);
}

void Cpu::wait_for_interrupt()
{
    if (primask_ && wake_pending() && parked()) {
        if (mcu_.clock.stop_time() == NEVER) {
            throw std::logic_error("the core is parked with interrupts masked and nothing ends the run");
        }
        mcu_.clock.advance_to(mcu_.clock.stop_time());
    }
    {
        // The sleep counts up to the wake-up, or up to the end of the run when
        // that comes first (the stop signal leaves through here).
        struct Asleep {
            Cpu& cpu;
            cycles_t start;
            uint64_t folded_before;
            ~Asleep()
            {
                const cycles_t now = cpu.mcu_.clock.now();
                cpu.sleep_cycles_ += now - start;
                if (cpu.sleep_watch_.awake) {
                    cpu.sleep_watch_.awake(now, cpu.folded_wakeups_ - folded_before);
                }
            }
        } asleep{*this, mcu_.clock.now(), folded_wakeups_};
        if (sleep_watch_.asleep) {
            sleep_watch_.asleep(mcu_.clock.now());
        }
        while (!wake_pending()) {
            if (systick_mode_ == SysTickMode::batched && primask_) {
                run_systick_batch();
            }
            const cycles_t next = mcu_.clock.next_event();
            if (next == NEVER && mcu_.clock.stop_time() == NEVER) {
                throw std::logic_error("the core sleeps with nothing left to wake it");
            }
            // Reaching the stop time throws the stop signal out of here.
            mcu_.clock.advance_to(std::min(next, mcu_.clock.stop_time()));
            if (systick_mode_ == SysTickMode::batched && primask_ && only_systick_pending()) {
                // The tick's handler runs inside the sleep; it still counts as
                // a wake-up of the core.
                ++wakeups_;
                ++folded_wakeups_;
                run_handler(EXC_SYSTICK);
            }
        }
    }
    ++wakeups_;
    take_interrupts();
}

} // namespace sim

// The host half of the core instructions (core_intrinsics.h).

void __disable_irq()
{
    sim::Mcu::current().cpu.disable_irq();
}

void __enable_irq()
{
    sim::Mcu::current().cpu.enable_irq();
}

uint32_t __get_PRIMASK()
{
    return sim::Mcu::current().cpu.primask() ? 1u : 0u;
}

void __WFI()
{
    sim::Mcu::current().cpu.wait_for_interrupt();
}

void __DSB()
{
}

void __ISB()
{
}

void __NOP()
{
    sim::Mcu::current().clock.advance_by(1);
}
