// System configuration controller: which GPIO port drives each of the EXTI
// lines 0-15 (SYSCFG_EXTICR1..4). The other registers keep what is written.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Mcu;

class Syscfg : public Peripheral {
public:
    explicit Syscfg(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    bool clock_enabled() const override;

    // Port index (0 A, 1 B, 2 C, ... 5 F) routed to EXTI line 0-15.
    int exti_port(int line) const;

private:
    Mcu& mcu_;
    std::array<uint32_t, 7> words_{};  // 0x00..0x18
};

} // namespace sim
