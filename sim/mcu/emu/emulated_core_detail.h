// What the files of the emulated core share: the memory map as the core
// maps it, and small helpers. Private to sim/mcu/emu.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "clock.h"

namespace sim::emu_detail {

inline constexpr uint32_t PERIPHERAL_BASE = 0x40000000u;
inline constexpr uint32_t PERIPHERAL_BYTES = 0x20000000u;
inline constexpr uint32_t SYSTEM_BASE = 0xE0000000u;
inline constexpr uint32_t SYSTEM_BYTES = 0x00100000u;
// Where a handler run from outside the instructions (a tick of a batched
// sleep) returns to: the engine stops as it is about to run it (its "until"
// address). The page is reserved on this chip; it lies in the code region,
// whose memory the engine lets the core execute.
inline constexpr uint32_t TRAP_ADDRESS = 0x0FFFFC00u;
inline constexpr uint32_t TRAP_BYTES = 0x400u;
// In the same page, where the runs of a batch of ticks chain without
// leaving the engine: each run but the last returns to TAIL_CHAIN_RETURN,
// whose block (the core's, not the image's: neither counted nor timed)
// stands for the tail-chain, and the code goes on to the handler again:
//   TAIL_CHAIN_CODE:     addw lr, pc, #5      @ LR = TAIL_CHAIN_RETURN, Thumb
//                        ldr.w pc, [pc, #4]   @ the handler, from the word below
//   TAIL_CHAIN_RETURN:   b.n TAIL_CHAIN_CODE
//                        nop
//   TAIL_CHAIN_HANDLER:  .word handler
inline constexpr uint32_t TAIL_CHAIN_CODE = TRAP_ADDRESS + 0x10u;
inline constexpr uint32_t TAIL_CHAIN_RETURN = TAIL_CHAIN_CODE + 8u;
inline constexpr uint32_t TAIL_CHAIN_HANDLER = TAIL_CHAIN_CODE + 12u;
inline constexpr uint8_t TAIL_CHAIN_INSTRUCTIONS[12] = {0x0F, 0xF2, 0x05, 0x0E, 0xDF, 0xF8,
                                                        0x04, 0xF0, 0xFA, 0xE7, 0x00, 0xBF};
inline constexpr uint16_t WFI = 0xBF30u;
inline constexpr uint32_t VTOR_MASK = ~0x7Fu;

inline std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Whether [address, address + length) lies in [base, base + size).
inline bool within(uint32_t address, uint32_t length, uint32_t base, uint32_t size)
{
    return address >= base && address - base <= size && size - (address - base) >= length;
}

}  // namespace sim::emu_detail
