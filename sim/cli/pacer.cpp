/*
 * Pacer registers with the clock when constructed and fires every PERIOD of simulated time. Each
 * event sleeps until the wall time since construction matches the simulated time elapsed, then
 * reschedules itself.
 */
#include "pacer.h"

#include <thread>

namespace cli {

Pacer::Pacer(sim::Clock& clock)
    : clock_(clock), sim_start_(clock.now()), wall_start_(std::chrono::steady_clock::now())
{
    clock_.add(*this);
    clock_.schedule(*this, sim_start_ + PERIOD);
}

Pacer::~Pacer()
{
    clock_.remove(*this);
}

void Pacer::on_event(sim::cycles_t now)
{
    const auto simulated = std::chrono::nanoseconds((now - sim_start_) * 1000 / (sim::CPU_HZ / 1'000'000));
    std::this_thread::sleep_until(wall_start_ + simulated);
    clock_.schedule(*this, now + PERIOD);
}

}  // namespace cli
