// A general-purpose timer (TIM4): 16-bit up-counter with prescaler,
// auto-reload, four compare channels, the update and compare flags and the
// interrupt request line. The count is not stored as it runs: it is worked
// out from the simulated clock, exact to the cycle, and the next overflow or
// compare match is a timed event so that the flags rise on time. Down and
// centre-aligned counting, input capture, slave modes and the channel
// outputs are not modelled.
#pragma once

#include <array>
#include <cstdint>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

class GeneralTimer : public Peripheral, public TimedSource {
public:
    explicit GeneralTimer(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;
    bool counts_time(uint32_t offset) const override;
    cycles_t steady_until(uint32_t offset) override;
    void on_event(cycles_t now) override;

    // Update events from overflows and UG since reset.
    uint64_t updates() const { return updates_; }

private:
    static constexpr int CHANNELS = 4;

    // Kernel clock the counter runs from now: 0 while it is stopped.
    uint32_t running_hz() const;
    // Last value before the counter wraps to 0.
    uint32_t top() const;
    bool compares(int channel) const;
    uint64_t edges_within(cycles_t dt) const;
    cycles_t edge_offset(uint64_t edges) const;

    // Counts the counter clocks up to `now`, raising flags on the way.
    void sync(cycles_t now);
    void match(uint32_t above, uint32_t upto);
    void overflow();
    void transfer_preloads();
    void generate_update();
    void set_rate(uint32_t hz);
    void reschedule();
    void update_request();
    void clock_changed();

    Mcu& mcu_;
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t smcr_ = 0;
    uint32_t dier_ = 0;
    uint32_t sr_ = 0;
    std::array<uint32_t, 2> ccmr_{};
    uint32_t ccer_ = 0;
    uint32_t psc_ = 0;
    uint32_t arr_;
    std::array<uint32_t, CHANNELS> ccr_{};
    uint32_t dcr_ = 0;
    uint32_t dmar_ = 0;

    // Shadow registers: what the counter works with.
    uint32_t psc_active_ = 0;
    uint32_t arr_active_;
    std::array<uint32_t, CHANNELS> ccr_active_{};

    uint32_t count_ = 0;   // the count at anchor_
    cycles_t anchor_ = 0;  // time of the last counter clock
    cycles_t phase_ = 0;   // while stopped: how far into a counter period it stopped
    uint32_t hz_ = 0;      // kernel clock used since anchor_, 0 while stopped
    uint64_t updates_ = 0;
};

} // namespace sim
