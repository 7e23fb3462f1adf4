// NVIC registers: the set/clear-enable, set/clear-pending, active and
// priority registers, a front end to the exception states the CPU keeps.
#pragma once

#include "peripheral.h"

namespace sim {

class Mcu;

class NvicRegs : public Peripheral {
public:
    explicit NvicRegs(Mcu& mcu);
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

private:
    uint32_t read_bits(uint32_t word, bool (*state)(const Mcu&, int)) const;
    uint8_t read_priority(uint32_t irqn) const;

    Mcu& mcu_;
};

} // namespace sim
