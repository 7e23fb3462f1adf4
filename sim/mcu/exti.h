// Extended interrupt and event controller: edge detection on the GPIO lines
// 0-15 (the port of each line chosen in SYSCFG), the pending register and
// the request lines to the NVIC (EXTI0..EXTI4, EXTI9_5, EXTI15_10). The
// lines of internal sources (16 and up) are storage only.
#pragma once

#include <cstdint>

#include "peripheral.h"

namespace sim {

class Mcu;

class Exti : public Peripheral {
public:
    explicit Exti(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // A level change on pin `line` of port `port` (0 A, 1 B, ... 5 F), as
    // the GPIO ports report every change of their pins.
    void edge(int port, int line, bool rising);

    uint32_t pending() const { return pr1_; }

private:
    // Sets the pending bits of `lines` that are not masked.
    void pend(uint32_t lines);
    void update_requests();

    Mcu& mcu_;
    uint32_t imr1_;
    uint32_t emr1_ = 0;
    uint32_t rtsr1_ = 0;
    uint32_t ftsr1_ = 0;
    uint32_t swier1_ = 0;
    uint32_t pr1_ = 0;
    uint32_t imr2_;
    uint32_t emr2_ = 0;
    uint32_t rtsr2_ = 0;
    uint32_t ftsr2_ = 0;
    uint32_t swier2_ = 0;
    uint32_t pr2_ = 0;
};

} // namespace sim
