// What a block of Thumb-2 code costs the core in cycles: the time model of
// the emulated back end, which counts time per translated block of
// instructions (the engine reports each block before it runs it).
//
// Sources:
//   - Cortex-M4 technical reference manual (r0p1), section 3.3.1, the
//     processor instruction timings: most instructions 1 cycle; a single
//     load or store 2; LDRD/STRD 3; LDM/STM/PUSH/POP 1 + N for N
//     registers; MUL/MLA and the long multiplies 1; SDIV/UDIV 2 to 12 by
//     operand (7 taken here, the middle of the range); a taken branch
//     1 + P, P the pipeline refill of 1 to 3 cycles (2 taken here).
//   - STM32F303 reference manual, embedded flash: at 48 < HCLK <= 72 MHz
//     the flash needs two wait states (FLASH_ACR.LATENCY = 2, which the
//     board's clock set-up writes), so a 64-bit flash line takes
//     1 + LATENCY cycles; the prefetch buffer fetches the next line while
//     the current one executes, so straight-line code is only slowed when
//     its instructions outrun 8 bytes per 1 + LATENCY cycles, while a
//     taken branch, which the prefetch buffer cannot foresee, waits the
//     wait states out in full. A load from flash (a literal) also waits
//     them.
// So a block costs the larger of its instructions' cycles (literal loads
// with the wait states) and its fetch time, plus, when the core did not
// come to it straight from the block before (a taken branch, an exception
// entry or return), the refill P and the wait states. With the prefetch
// buffer keeping up this is a CPI of about 1 plus the flash wait states at
// every taken branch. It is an estimate from the manuals, not a
// measurement on the silicon.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint32_t PIPELINE_REFILL_CYCLES = 2;
inline constexpr uint32_t DIVIDE_CYCLES = 7;
inline constexpr uint32_t FLASH_LINE_BYTES = 8;

struct BlockCost {
    uint32_t instructions = 0;
    uint32_t cycles = 0;          // executing them, literal loads without wait states
    uint32_t flash_loads = 0;     // loads from the literal pool (PC-relative)
    uint32_t bytes = 0;
    bool changes_masks = false;   // holds a CPS or an MSR: PRIMASK may change
    // Holds an instruction that does more than move registers and load:
    // a store or push, a system, hint, coprocessor or floating-point
    // instruction, or one this decoder does not know.
    bool side_effects = false;
};

// Cost of the `size` bytes of code at `code`, as the instructions run.
BlockCost thumb_block_cost(const uint8_t* code, uint32_t size);

// Cycles of a block fetched from flash with `wait_states`, entered by a
// branch (`branched`) or straight from the block before.
uint32_t block_cycles(const BlockCost& cost, uint32_t wait_states, bool from_flash, bool branched);

}  // namespace sim
