// Flash interface registers: the wait states and the prefetch buffer the
// clock set-up configures. Programming the flash is not modelled; the other
// registers keep their reset values or what is written.
#pragma once

#include <array>
#include <cstdint>

#include "peripheral.h"

namespace sim {

class Mcu;

class FlashInterface : public Peripheral {
public:
    explicit FlashInterface(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;

    // Wait states as FLASH_ACR.LATENCY holds them.
    uint32_t latency() const;

private:
    std::array<uint32_t, 9> words_{};  // 0x00..0x20
};

} // namespace sim
