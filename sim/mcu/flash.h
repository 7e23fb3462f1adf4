// Flash interface registers: the wait states and the prefetch buffer the
// clock set-up configures. Programming the flash is not modelled; the other
// registers keep their reset values or what is written.
//
// The flash answers a read in a set time: up to 24 MHz of SYSCLK with no
// wait state, up to 48 MHz with one, up to 72 MHz with two (RM0316,
// FLASH_ACR.LATENCY). A system clock faster than the wait states allow makes
// the core fetch wrong instructions: the model stops the run there, as a
// fault ("flash-latency"), whether the clock sped up or the wait states
// went down.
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
    // The fastest SYSCLK that `wait_states` allow.
    static uint32_t max_sysclk_hz(uint32_t wait_states);

private:
    // Ends the run when the system clock outruns the wait states.
    void check_latency();

    Mcu& mcu_;
    std::array<uint32_t, 9> words_{};  // 0x00..0x20
};

} // namespace sim
