// Tells a core parked for good from one that sleeps between jobs. Once a
// simulated second it notes whether the firmware touched a register since
// the last look. Working firmware does at least at every TIM4 overflow
// (every 2.048 s), whose flag its handler clears; a core stopped with the
// interrupt lock held touches none.
#pragma once

#include "mcu.h"

namespace sim {

class ProgressWatch : public TimedSource {
public:
    explicit ProgressWatch(Mcu& mcu);
    ~ProgressWatch() override;
    ProgressWatch(const ProgressWatch&) = delete;
    ProgressWatch& operator=(const ProgressWatch&) = delete;

    void on_event(cycles_t now) override;

    // Interrupts masked and no register touched for two TIM4 periods.
    bool parked() const;
    // The last simulated second in which a register was touched.
    cycles_t last_progress() const { return last_progress_; }

private:
    static constexpr cycles_t PERIOD = sec_to_cycles(1);
    static constexpr cycles_t STALL = ms_to_cycles(2 * 2048) + PERIOD;

    Mcu& mcu_;
    uint64_t accesses_ = 0;
    cycles_t last_progress_ = 0;
};

}  // namespace sim
