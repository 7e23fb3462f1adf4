// A register model: the registers of one peripheral, reached through the bus
// by offset from its base address. Reads and writes model the side effects
// the chip has (flags that clear on write, ready bits, transfers that start).
#pragma once

#include <cstdint>

#include "clock.h"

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

    // For a register whose reads have no side effect once read twice in a
    // row: the time before which it keeps reading the same value, given no
    // bus access and no timed event meanwhile (NEVER when only those change
    // it); 0, the default, for a register this cannot be said of. It lets
    // the bus skip the idle turns of a polling loop (poll_skip.h).
    virtual cycles_t steady_until(uint32_t /*offset*/) { return 0; }
    // Whether the register is a count that runs with the clock (a timer's
    // counter): a loop that keeps reading it waits for time to pass.
    virtual bool counts_time(uint32_t /*offset*/) const { return false; }
};

} // namespace sim
