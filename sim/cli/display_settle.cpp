/*
 * Debounces panel changes on the simulated clock: each change moves this source's event to SETTLE
 * after it. When the event fires or flush runs, the callback gets the last change's time once and
 * the event is cancelled.
 */
#include "display_settle.h"

namespace cli {

DisplaySettle::DisplaySettle(sim::Clock& clock, std::function<void(sim::cycles_t)> settled)
    : clock_(clock), settled_(std::move(settled))
{
    clock_.add(*this);
}

DisplaySettle::~DisplaySettle()
{
    clock_.remove(*this);
}

void DisplaySettle::changed(sim::cycles_t at)
{
    pending_ = true;
    last_ = at;
    clock_.schedule(*this, at + SETTLE);
}

void DisplaySettle::flush()
{
    if (pending_) {
        pending_ = false;
        clock_.schedule(*this, sim::NEVER);
        settled_(last_);
    }
}

void DisplaySettle::on_event(sim::cycles_t)
{
    flush();
}

}  // namespace cli
