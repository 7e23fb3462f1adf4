// Register access on the chip: every register is a volatile word at its bus
// address. The host build puts a different file of this name on the include
// path (sim/mcu/seam/reg_access.h); the peripheral structs and everything
// above them are the same source on both builds.
#pragma once

#include <cstdint>

using reg32_t = volatile uint32_t;
using reg8_t = volatile uint8_t;

// The peripheral struct at its base address.
template <typename T>
inline T* peripheral_at(uintptr_t base)
{
    return reinterpret_cast<T*>(base);
}

// Byte-wide access to a 32-bit data register. SPI packs two frames into one
// 16-bit access, so an 8-bit frame must be written and read as a byte.
inline void reg_write8(reg32_t& reg, uint8_t value)
{
    *reinterpret_cast<volatile uint8_t*>(&reg) = value;
}

inline uint8_t reg_read8(reg32_t& reg)
{
    return *reinterpret_cast<volatile uint8_t*>(&reg);
}
