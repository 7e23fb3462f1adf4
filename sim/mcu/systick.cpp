#include "systick.h"

#include <algorithm>
#include <cstddef>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t CTRL = offsetof(SysTick_Type, CTRL);
constexpr uint32_t LOAD = offsetof(SysTick_Type, LOAD);
constexpr uint32_t VAL = offsetof(SysTick_Type, VAL);

constexpr uint32_t CTRL_BITS = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk;
// Without the processor clock selected the counter runs from HCLK / 8.
constexpr uint32_t EXTERNAL_DIVIDER = 8;

// Whole periods of a clock of `hz` within `dt` cycles, without overflow
// for long spans.
uint64_t periods_within(cycles_t dt, uint64_t hz)
{
    return (dt / CPU_HZ) * hz + (dt % CPU_HZ) * hz / CPU_HZ;
}

// Cycles until the end of the `count`-th period of a clock of `hz`: the
// first cycle at or after it.
cycles_t cycles_for(uint64_t count, uint64_t hz)
{
    return (count * CPU_HZ + hz - 1) / hz;
}

} // namespace

SysTickTimer::SysTickTimer(Mcu& mcu) : mcu_(mcu)
{
    mcu_.clock.add(*this);
    mcu_.rcc.on_clock_change([this] { clock_changed(); });
}

uint32_t SysTickTimer::counter_hz() const
{
    if ((ctrl_ & SysTick_CTRL_ENABLE_Msk) == 0) {
        return 0;
    }
    const uint32_t hclk = mcu_.rcc.hclk_hz();
    return (ctrl_ & SysTick_CTRL_CLKSOURCE_Msk) != 0 ? hclk : hclk / EXTERNAL_DIVIDER;
}

void SysTickTimer::step(uint64_t ticks)
{
    anchor_ += cycles_for(ticks, hz_);
}

void SysTickTimer::wrap()
{
    val_ = 0;
    countflag_ = true;
    ++wraps_;
    if ((ctrl_ & SysTick_CTRL_TICKINT_Msk) != 0) {
        mcu_.cpu.set_pending(EXC_SYSTICK);
        ++pends_;
        last_pend_ = anchor_;
    }
}

uint64_t SysTickTimer::skip_periods(uint64_t ticks)
{
    // A period is the reload clock and LOAD clocks down to 0, stepped as
    // the loop in sync steps them, so the anchor lands on the same cycle.
    const uint64_t period = uint64_t{load_} + 1;
    const uint64_t periods = ticks / period;
    if (periods < 2) {
        return 0;
    }
    // The last period goes through the loop, which records its wrap.
    const uint64_t skipped = periods - 1;
    anchor_ += skipped * (cycles_for(1, hz_) + cycles_for(load_, hz_));
    wraps_ += skipped;
    countflag_ = true;
    if ((ctrl_ & SysTick_CTRL_TICKINT_Msk) != 0) {
        pends_ += skipped;
    }
    return skipped * period;
}

void SysTickTimer::sync(cycles_t now)
{
    if (hz_ == 0) {
        anchor_ = now;
        return;
    }
    uint64_t ticks = periods_within(now - anchor_, hz_);
    while (ticks > 0) {
        if (val_ == 0) {
            if (load_ == 0) {
                // A reload value of 0 stops the counter at 0.
                step(ticks);
                return;
            }
            // Many periods at once (a long batch of the run): whole ones
            // first, without a turn of this loop each.
            ticks -= skip_periods(ticks);
            val_ = load_;
            step(1);
            --ticks;
        } else if (ticks >= val_) {
            // Counting from 1 to 0.
            step(val_);
            ticks -= val_;
            wrap();
        } else {
            step(ticks);
            val_ -= static_cast<uint32_t>(ticks);
            ticks = 0;
        }
    }
}

void SysTickTimer::reschedule()
{
    uint64_t ticks = 0;
    if (val_ > 0) {
        ticks = val_;
    } else if (load_ > 0) {
        ticks = uint64_t{load_} + 1;  // the reload, then the count down
    }
    if (hz_ == 0 || ticks == 0) {
        mcu_.clock.schedule(*this, NEVER);
        return;
    }
    mcu_.clock.schedule(*this, anchor_ + cycles_for(ticks, hz_));
}

uint64_t SysTickTimer::run_ahead(cycles_t t)
{
    const uint64_t before = pends_;
    sync(std::max(t, mcu_.clock.now()));
    reschedule();
    return pends_ - before;
}

void SysTickTimer::clock_changed()
{
    const uint32_t hz = counter_hz();
    if (hz == hz_) {
        return;
    }
    sync(mcu_.clock.now());
    hz_ = hz;
    reschedule();
}

void SysTickTimer::on_event(cycles_t now)
{
    sync(now);
    reschedule();
}

uint32_t SysTickTimer::read(uint32_t offset, unsigned size)
{
    sync(mcu_.clock.now());
    uint32_t value = 0;
    switch (offset & ~3u) {
    case CTRL:
        value = ctrl_ | (countflag_ ? SysTick_CTRL_COUNTFLAG_Msk : 0u);
        countflag_ = false;  // cleared by reading
        break;
    case LOAD:
        value = load_;
        break;
    case VAL:
        value = val_;
        break;
    default:
        break;  // CALIB reads 0: no reference clock calibration
    }
    if (size < 4) {
        value = (value >> (8u * (offset & 3u))) & ((1u << (8u * size)) - 1u);
    }
    return value;
}

void SysTickTimer::write(uint32_t offset, uint32_t value, unsigned)
{
    const cycles_t now = mcu_.clock.now();
    sync(now);
    switch (offset & ~3u) {
    case CTRL: {
        const bool was_enabled = (ctrl_ & SysTick_CTRL_ENABLE_Msk) != 0;
        ctrl_ = value & CTRL_BITS;
        if (!was_enabled) {
            anchor_ = now;  // counting starts at this write
        }
        hz_ = counter_hz();
        break;
    }
    case LOAD:
        load_ = value & SysTick_LOAD_RELOAD_Msk;
        break;
    case VAL:
        // Any write clears the count; the next counter clock reloads it.
        val_ = 0;
        countflag_ = false;
        break;
    default:
        return;
    }
    reschedule();
}

} // namespace sim
