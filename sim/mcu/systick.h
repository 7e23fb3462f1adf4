// The core's SysTick timer: a 24-bit down-counter clocked by HCLK or
// HCLK/8. The count is worked out from the simulated clock; the moment it
// reaches 0 is a timed event that sets COUNTFLAG and, with TICKINT, pends
// the SysTick exception. It then reloads from LOAD, so the period is
// LOAD + 1 counter clocks.
#pragma once

#include <cstdint>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

class SysTickTimer : public Peripheral, public TimedSource {
public:
    explicit SysTickTimer(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void on_event(cycles_t now) override;

    // Times the count has reached 0 since reset.
    uint64_t wraps() const { return wraps_; }

    // Runs the count ahead to `t` (not before the clock's time) in one
    // step, as its timed events up to `t` would have, and schedules the
    // next. Returns how many times it pended the SysTick exception; the
    // last of them at last_pend().
    uint64_t run_ahead(cycles_t t);
    cycles_t last_pend() const { return last_pend_; }

private:
    // Counter clock as configured now; 0 while disabled.
    uint32_t counter_hz() const;
    // Brings the count up to `now` at the rate used so far.
    void sync(cycles_t now);
    // Moves the anchor forward by `ticks` counter clocks.
    void step(uint64_t ticks);
    // The count reached 0 at the anchor.
    void wrap();
    // Whole reload periods within `ticks`, taken at once from a count of 0.
    uint64_t skip_periods(uint64_t ticks);
    void reschedule();
    void clock_changed();

    Mcu& mcu_;
    uint32_t ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE
    uint32_t load_ = 0;
    uint32_t val_ = 0;   // the count at anchor_
    bool countflag_ = false;
    cycles_t anchor_ = 0;  // time of the last counter clock taken into account
    uint32_t hz_ = 0;      // counter clock used since anchor_
    uint64_t wraps_ = 0;
    uint64_t pends_ = 0;
    cycles_t last_pend_ = 0;
};

} // namespace sim
