// A register model: the registers of one peripheral, reached through the bus
// by offset from its base address. Reads and writes model the side effects
// the chip has (flags that clear on write, ready bits, transfers that start).
#pragma once

#include <cstdint>

namespace sim {

// The bits of a register word that an access of `size` bytes at `offset`
// covers: a byte or half-word access reaches only its lanes of the word.
constexpr uint32_t access_lanes(uint32_t offset, unsigned size)
{
    const uint32_t low = size >= 4 ? ~0u : (1u << (8u * size)) - 1u;
    return low << (8u * (offset & 3u));
}

class Peripheral {
public:
    virtual ~Peripheral() = default;

    // `offset` from the base; `size` 1, 2 or 4 bytes. Byte and half-word
    // accesses carry their value in the low bits.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;

    // A peripheral whose bus clock is off in RCC reads as 0 and ignores
    // writes, as on the chip.
    virtual bool clock_enabled() const { return true; }
};

} // namespace sim
