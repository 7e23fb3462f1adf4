// Register access on the host: every register is a small object whose reads
// and writes go to the simulated bus, which routes them by address to a
// register model. The object keeps the size of the chip's register, so the
// peripheral structs have the same layout (and offsets) as on the chip; the
// value itself lives in the model, never in the object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {
// Implemented by the simulated bus (sim/mcu/bus.cpp).
uint32_t bus_read(const void* reg, unsigned size);
void bus_write(const void* reg, uint32_t value, unsigned size);
void* bus_window(uintptr_t base);
} // namespace sim

template <typename T>
class HostReg {
public:
    HostReg() = default;
    HostReg(const HostReg&) = delete;

    operator T() const { return static_cast<T>(sim::bus_read(this, sizeof(T))); }

    HostReg& operator=(T value)
    {
        sim::bus_write(this, value, sizeof(T));
        return *this;
    }
    // reg = other_reg reads one register and writes the other, as on the chip.
    HostReg& operator=(const HostReg& other) { return *this = static_cast<T>(other); }

    HostReg& operator|=(T bits) { return *this = static_cast<T>(T(*this) | bits); }
    HostReg& operator&=(T bits) { return *this = static_cast<T>(T(*this) & bits); }
    HostReg& operator^=(T bits) { return *this = static_cast<T>(T(*this) ^ bits); }

private:
    [[maybe_unused]] T unused_;
};

using reg32_t = HostReg<uint32_t>;
using reg8_t = HostReg<uint8_t>;

// The peripheral struct at its base address: on the host, a place in the
// bus's address window that maps back to the chip address.
template <typename T>
inline T* peripheral_at(uintptr_t base)
{
    return static_cast<T*>(sim::bus_window(base));
}

inline void reg_write8(reg32_t& reg, uint8_t value)
{
    sim::bus_write(&reg, value, 1);
}

inline uint8_t reg_read8(reg32_t& reg)
{
    return static_cast<uint8_t>(sim::bus_read(&reg, 1));
}
