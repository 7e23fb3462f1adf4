// --realtime: holds the simulated clock back to the wall clock. A timed
// event every PERIOD of simulated time sleeps until the wall clock has
// caught up, so the console and the display come at the device's own pace.
#pragma once

#include <chrono>

#include "clock.h"

namespace cli {

class Pacer : public sim::TimedSource {
public:
    static constexpr sim::cycles_t PERIOD = sim::ms_to_cycles(10);

    explicit Pacer(sim::Clock& clock);
    ~Pacer() override;
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    void on_event(sim::cycles_t now) override;

private:
    sim::Clock& clock_;
    sim::cycles_t sim_start_;
    std::chrono::steady_clock::time_point wall_start_;
};

}  // namespace cli
