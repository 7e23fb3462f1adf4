// Raises an interrupt request line at a chosen time, as a peripheral would:
// an interrupt source for tests of the core and of the firmware's handling.
#pragma once

#include "mcu.h"

namespace test {

class LineAt : public sim::TimedSource {
public:
    LineAt(sim::Mcu& mcu, int irqn) : mcu_(mcu), irqn_(irqn) { mcu.clock.add(*this); }
    ~LineAt() override { mcu_.clock.remove(*this); }
    void raise_at(sim::cycles_t t) { mcu_.clock.schedule(*this, t); }
    void on_event(sim::cycles_t) override { mcu_.cpu.set_irq_line(irqn_, true); }
    void lower() { mcu_.cpu.set_irq_line(irqn_, false); }

private:
    sim::Mcu& mcu_;
    int irqn_;
};

} // namespace test
