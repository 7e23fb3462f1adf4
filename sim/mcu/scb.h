// System control block: CPU identification, interrupt control and state
// (SysTick and PendSV pending bits), vector table offset, priority grouping,
// the system handler priorities and the coprocessor access register.
#pragma once

#include <array>

#include "peripheral.h"

namespace sim {

class Mcu;

class ScbRegs : public Peripheral {
public:
    explicit ScbRegs(Mcu& mcu);
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    uint32_t vtor() const { return words_[VTOR / 4]; }
    uint32_t cpacr() const { return words_[CPACR / 4]; }
    bool reset_requested() const { return reset_requested_; }

    static constexpr uint32_t VTOR = 0x08;
    static constexpr uint32_t CPACR = 0x88;

private:
    uint32_t read_icsr() const;
    void write_icsr(uint32_t value);
    void write_aircr(uint32_t value);

    Mcu& mcu_;
    std::array<uint32_t, 0x90 / 4> words_{};  // registers kept as written
    bool reset_requested_ = false;
};

} // namespace sim
