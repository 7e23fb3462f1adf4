// The Cortex-M4's exception entry and return, done on the engine's
// registers and memory: the engine (unicorn 2.0.1) takes no exception of
// its own and, on a branch to an EXC_RETURN value in handler mode, only
// reports it. The firmware runs on the main stack only (it never sets up
// the process stack); CCR.STKALIGN is set, as out of reset.
#pragma once

#include <cstdint>
#include <string>

#include <unicorn/unicorn.h>

namespace sim {

// What the core writes to LR on entry: where the return goes.
inline constexpr uint32_t EXC_RETURN_HANDLER = 0xFFFFFFF1;  // handler mode, main stack
inline constexpr uint32_t EXC_RETURN_THREAD = 0xFFFFFFF9;   // thread mode, main stack
inline constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFD;
inline constexpr uint32_t EXC_RETURN_BASIC_FRAME = 0x10;    // clear: the frame holds the FP context

inline constexpr uint32_t BASIC_FRAME_BYTES = 0x20;     // R0-R3, R12, LR, return address, xPSR
inline constexpr uint32_t EXTENDED_FRAME_BYTES = 0x68;  // and S0-S15, FPSCR, a reserved word

// The frame the core pushes for an exception taken now.
struct Frame {
    uint32_t sp = 0;          // its lowest address: the stack pointer after the push
    bool extended = false;    // with the FP context (CONTROL.FPCA was set)
    bool padded = false;      // a word of padding above it keeps it 8-byte aligned
    uint32_t exc_return = 0;  // the LR value of the handler
};

// Plans the frame of an exception taken now, in handler mode if `nested`.
Frame plan_frame(uc_engine* uc, bool nested);

// Pushes `frame` to `memory` (the host's copy of the core's memory at
// frame.sp) with `return_address` (the next instruction of the interrupted
// code) and starts the handler of `exception` at `handler` (a Thumb
// address): SP, LR, IPSR, CONTROL.FPCA and PC as the core sets them.
void push_frame(uc_engine* uc, const Frame& frame, uint8_t* memory, uint32_t return_address, int exception,
                uint32_t handler);

// Why the core would refuse `exc_return` from a handler, "" when it takes
// it: a reserved value, a return to thread mode with other handlers still
// active, a return to handler mode with none; or, for a value the core
// takes, why it does not fit the frame this core pushed on the main stack.
std::string refused_exc_return(uint32_t exc_return, bool others_active, bool frame_extended);

// Pops the frame at `sp` (the stack pointer; `memory` the host's copy of
// the core's memory there) as the core does for `exc_return` (checked);
// returns the address execution goes on from. Registers, SP, IPSR and
// CONTROL.FPCA are restored; PC is left to the caller.
uint32_t pop_frame(uc_engine* uc, uint32_t exc_return, uint32_t sp, const uint8_t* memory);

}  // namespace sim
