#include "progress_watch.h"

namespace sim {

ProgressWatch::ProgressWatch(Mcu& mcu) : mcu_(mcu), accesses_(mcu.bus.accesses()), last_progress_(mcu.clock.now())
{
    mcu_.clock.add(*this);
    mcu_.clock.schedule(*this, mcu_.clock.now() + PERIOD);
}

ProgressWatch::~ProgressWatch()
{
    mcu_.clock.remove(*this);
}

void ProgressWatch::on_event(cycles_t now)
{
    if (mcu_.bus.accesses() != accesses_) {
        accesses_ = mcu_.bus.accesses();
        last_progress_ = now;
    }
    mcu_.clock.schedule(*this, now + PERIOD);
}

bool ProgressWatch::parked() const
{
    return mcu_.cpu.primask() && mcu_.clock.now() - last_progress_ > STALL;
}

}  // namespace sim
