#include "thumb_timing.h"

#include <algorithm>
#include <bit>

namespace sim {

namespace {

// A halfword starting a 32-bit Thumb-2 instruction.
bool is_wide(uint16_t first)
{
    return (first & 0xF800u) >= 0xE800u;
}

struct Instruction {
    uint32_t cycles = 1;
    bool flash_load = false;
    bool changes_masks = false;
    bool side_effects = false;
};

// Whether a 16-bit instruction does more than move registers and load.
bool narrow_side_effects(uint16_t hw)
{
    if ((hw & 0xF000u) == 0x5000u) {
        return (hw & 0x0E00u) <= 0x0400u;  // STR, STRH, STRB by register
    }
    if ((hw & 0xE000u) == 0x6000u || (hw & 0xE000u) == 0x8000u) {
        return (hw & 0x0800u) == 0;  // STR(B/H) by immediate or SP; bit 11 set: the load
    }
    if ((hw & 0xF000u) == 0xB000u) {
        const uint16_t op = hw & 0x0F00u;
        if (op == 0x0F00u) {
            return (hw & 0x000Fu) == 0 && hw != 0xBF00u;  // the hints (WFI, WFE, SEV, YIELD); not IT or NOP
        }
        return op == 0x0400u || op == 0x0500u || op == 0x0600u || op == 0x0E00u;  // PUSH, CPS, BKPT
    }
    if ((hw & 0xF000u) == 0xC000u) {
        return (hw & 0x0800u) == 0;  // STMIA; LDMIA does not
    }
    if ((hw & 0xFF00u) == 0xDE00u || (hw & 0xFF00u) == 0xDF00u) {
        return true;  // UDF, SVC
    }
    return false;
}

// Whether a 32-bit instruction does more than move registers and load.
bool wide_side_effects(uint16_t hw1, uint16_t hw2)
{
    if ((hw1 & 0xFE00u) == 0xE800u) {
        return (hw1 & 0x0010u) == 0;  // STM, STRD, STREX; their loads have bit 4 (L)
    }
    if ((hw1 & 0xFE00u) == 0xEA00u || (hw1 & 0xFE00u) == 0xFA00u) {
        return false;  // data processing by register, multiplies, divides
    }
    if ((hw1 & 0xF800u) == 0xF000u) {
        if ((hw2 & 0x8000u) == 0) {
            return false;  // data processing by immediate
        }
        const bool control = (hw2 & 0x5000u) == 0 && (hw1 & 0x0380u) == 0x0380u;
        // B, B.cond, BL go on; of the control instructions only MRS
        // (0xF3Ex) only reads.
        return control && (hw1 & 0xFFE0u) != 0xF3E0u;
    }
    if ((hw1 & 0xFE00u) == 0xF800u) {
        return (hw1 & 0x0010u) == 0;  // single stores; loads and PLD have bit 4
    }
    return true;  // coprocessor and floating point (0xEC00-0xEFFF, 0xFC00-0xFFFF)
}

Instruction narrow(uint16_t hw)
{
    Instruction i;
    if ((hw & 0xF800u) == 0x4800u) {
        i.cycles = 2;  // LDR Rt, [PC, #imm]: a literal in flash
        i.flash_load = true;
    } else if ((hw & 0xF000u) == 0x5000u || (hw & 0xE000u) == 0x6000u || (hw & 0xF000u) == 0x8000u ||
               (hw & 0xF000u) == 0x9000u) {
        i.cycles = 2;  // LDR/STR(B/H) by register, immediate or SP
    } else if ((hw & 0xFE00u) == 0xB400u || (hw & 0xFE00u) == 0xBC00u) {
        i.cycles = 1 + static_cast<uint32_t>(std::popcount(hw & 0x1FFu));  // PUSH/POP, LR/PC in bit 8
    } else if ((hw & 0xF000u) == 0xC000u) {
        i.cycles = 1 + static_cast<uint32_t>(std::popcount(hw & 0xFFu));  // LDMIA/STMIA
    } else if ((hw & 0xFFE8u) == 0xB660u) {
        i.changes_masks = true;  // CPSIE/CPSID
    }
    i.side_effects = narrow_side_effects(hw);
    return i;
}

Instruction wide(uint16_t hw1, uint16_t hw2)
{
    Instruction i;
    if ((hw1 & 0xFE00u) == 0xF800u) {
        i.cycles = 2;  // a single load or store; Rn = PC: a literal
        i.flash_load = (hw1 & 0x000Fu) == 0x000Fu && (hw1 & 0x0010u) != 0;
    } else if ((hw1 & 0xFE40u) == 0xE800u) {
        i.cycles = 1 + static_cast<uint32_t>(std::popcount(hw2));  // LDM/STM, PUSH.W/POP.W
    } else if ((hw1 & 0xFE40u) == 0xE840u) {
        i.cycles = 3;  // LDRD/STRD, exclusives, table branches
    } else if ((hw1 & 0xFFD0u) == 0xFB90u) {
        i.cycles = DIVIDE_CYCLES;  // SDIV (0xFB9x), UDIV (0xFBBx)
    } else if ((hw1 & 0xFFF0u) == 0xF380u && (hw2 & 0xD000u) == 0x8000u) {
        i.changes_masks = true;  // MSR
    }
    i.side_effects = wide_side_effects(hw1, hw2);
    return i;
}

}  // namespace

BlockCost thumb_block_cost(const uint8_t* code, uint32_t size)
{
    BlockCost cost;
    cost.bytes = size;
    for (uint32_t at = 0; at + 2 <= size;) {
        const auto hw1 = static_cast<uint16_t>(code[at] | code[at + 1] << 8);
        Instruction i;
        if (is_wide(hw1) && at + 4 <= size) {
            i = wide(hw1, static_cast<uint16_t>(code[at + 2] | code[at + 3] << 8));
            at += 4;
        } else {
            i = narrow(hw1);
            i.side_effects = i.side_effects || is_wide(hw1);  // a wide instruction cut off by the block's end
            at += 2;
        }
        ++cost.instructions;
        cost.cycles += i.cycles;
        cost.flash_loads += i.flash_load ? 1 : 0;
        cost.changes_masks = cost.changes_masks || i.changes_masks;
        cost.side_effects = cost.side_effects || i.side_effects;
    }
    return cost;
}

uint32_t block_cycles(const BlockCost& cost, uint32_t wait_states, bool from_flash, bool branched)
{
    if (!from_flash) {
        return cost.cycles + (branched ? PIPELINE_REFILL_CYCLES : 0);
    }
    const uint32_t executing = cost.cycles + cost.flash_loads * wait_states;
    const uint32_t fetching = (cost.bytes * (1 + wait_states) + FLASH_LINE_BYTES - 1) / FLASH_LINE_BYTES;
    return std::max(executing, fetching) + (branched ? PIPELINE_REFILL_CYCLES + wait_states : 0);
}

}  // namespace sim
