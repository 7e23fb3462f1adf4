/*
 * Builds and unwinds exception stack frames directly in the engine's registers and in a memory
 * block the caller supplies. plan_frame picks the frame's size from CONTROL.FPCA, aligns it to 8
 * bytes and chooses the EXC_RETURN value. push_frame then writes the stacked words and points SP,
 * LR, IPSR and PC at the handler. On the way back, refused_exc_return checks an EXC_RETURN against
 * the handlers active, and pop_frame restores the registers, the FP context if it was stacked, and
 * SP with any padding. The caller must supply memory large enough for the planned frame and keep
 * the Frame for the return.
 */
#include "exception_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t XPSR_ALIGNED = 1u << 9;  // the frame was padded to 8 bytes
constexpr uint32_t XPSR_THUMB = 1u << 24;
constexpr uint32_t XPSR_EXCEPTION = 0x1FFu;
constexpr uint32_t CONTROL_FPCA = 1u << 2;
constexpr int FP_WORDS = 18;  // S0-S15, FPSCR, reserved

uint32_t read(uc_engine* uc, int reg)
{
    uint32_t value = 0;
    uc_reg_read(uc, reg, &value);
    return value;
}

void write(uc_engine* uc, int reg, uint32_t value)
{
    uc_reg_write(uc, reg, &value);
}

std::array<uint32_t, FP_WORDS> fp_context(uc_engine* uc)
{
    std::array<uint32_t, FP_WORDS> words{};
    // Words 0-15 take S0-S15 by adding to UC_ARM_REG_S0; word 17, the reserved one, stays zero.
    for (int i = 0; i < 16; ++i) {
        words[static_cast<std::size_t>(i)] = read(uc, UC_ARM_REG_S0 + i);
    }
    words[16] = read(uc, UC_ARM_REG_FPSCR);
    return words;
}

}  // namespace

Frame plan_frame(uc_engine* uc, bool nested)
{
    Frame f;
    const uint32_t sp = read(uc, UC_ARM_REG_SP);
    f.extended = (read(uc, UC_ARM_REG_CONTROL) & CONTROL_FPCA) != 0;
    // Frames start 8-byte aligned: a stack pointer off by 4 gets a word of
    // padding, noted in the stacked xPSR.
    f.sp = (sp - (f.extended ? EXTENDED_FRAME_BYTES : BASIC_FRAME_BYTES)) & ~4u;
    // E.g. SP 0x2000FFFC with a 32-byte frame: 0x2000FFDC & ~4 = 0x2000FFD8, a word lower, and
    // padded is true since bit 2 of SP is set.
    f.padded = (sp & 4u) != 0;
    // A nested entry returns to handler mode; an extended frame clears the EXC_RETURN bit that
    // marks a basic frame.
    f.exc_return = (nested ? EXC_RETURN_HANDLER : EXC_RETURN_THREAD) & ~(f.extended ? EXC_RETURN_BASIC_FRAME : 0u);
    return f;
}

void push_frame(uc_engine* uc, const Frame& frame, uint8_t* memory, uint32_t return_address, int exception,
                uint32_t handler)
{
    // R0-R3, R12, LR as they are, then the return address and xPSR.
    std::array<int, 7> ids = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                              UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR};
    std::array<uint32_t, 8 + FP_WORDS> words{};
    std::array<void*, 7> reads{};
    // R0-R3, R12 and LR are read straight into words 0-5; xPSR is read aside because word 6 holds
    // the return address.
    for (std::size_t i = 0; i < 6; ++i) {
        reads[i] = &words[i];
    }
    uint32_t xpsr = 0;
    reads[6] = &xpsr;
    uc_reg_read_batch(uc, ids.data(), reads.data(), static_cast<int>(ids.size()));
    // The return address is stacked without the Thumb bit; the stacked xPSR gets the T bit
    // instead, and bit 9 records the padding.
    words[6] = return_address & ~1u;
    words[7] = (xpsr & ~XPSR_ALIGNED) | XPSR_THUMB | (frame.padded ? XPSR_ALIGNED : 0u);
    std::size_t count = 8;
    if (frame.extended) {
        const auto fp = fp_context(uc);
        std::copy(fp.begin(), fp.end(), words.begin() + 8);
        count += FP_WORDS;
        // The handler starts with FPCA clear; pop_frame sets it again when it unstacks an extended
        // frame.
        write(uc, UC_ARM_REG_CONTROL, read(uc, UC_ARM_REG_CONTROL) & ~CONTROL_FPCA);
    }
    std::memcpy(memory, words.data(), count * sizeof(uint32_t));
    std::array<int, 4> set_ids = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_IPSR, UC_ARM_REG_PC};
    uint32_t sp = frame.sp;
    uint32_t lr = frame.exc_return;
    auto ipsr = static_cast<uint32_t>(exception);
    uint32_t pc = handler;
    std::array<void*, 4> values = {&sp, &lr, &ipsr, &pc};
    uc_reg_write_batch(uc, set_ids.data(), values.data(), static_cast<int>(set_ids.size()));
}

// The checks run in order and the first match wins; setting the basic-frame bit first lets one
// comparison cover both frame sizes, and an empty string means the value is accepted.
std::string refused_exc_return(uint32_t exc_return, bool others_active, bool frame_extended)
{
    const uint32_t basic = exc_return | EXC_RETURN_BASIC_FRAME;
    if (basic != EXC_RETURN_HANDLER && basic != EXC_RETURN_THREAD && basic != EXC_RETURN_THREAD_PSP) {
        return "a reserved EXC_RETURN value";
    }
    if (basic == EXC_RETURN_HANDLER && !others_active) {
        return "a return to handler mode with no other handler active";
    }
    if (basic != EXC_RETURN_HANDLER && others_active) {
        return "a return to thread mode with other handlers still active";
    }
    if (basic == EXC_RETURN_THREAD_PSP) {
        return "a return on the process stack, which this firmware never sets up: its frame is on the main stack";
    }
    // The frame size the value asks for must match the one pushed on entry.
    if (((exc_return & EXC_RETURN_BASIC_FRAME) == 0) != frame_extended) {
        return frame_extended ? "a basic frame asked for where the core pushed the FP context"
                              : "the FP context asked for where the core pushed a basic frame";
    }
    return "";
}

uint32_t pop_frame(uc_engine* uc, uint32_t exc_return, uint32_t sp, const uint8_t* memory)
{
    const bool extended = (exc_return & EXC_RETURN_BASIC_FRAME) == 0;
    std::array<uint32_t, 8 + FP_WORDS> words{};
    // A basic frame copies only 8 words; the FP words stay zero and are not used.
    std::memcpy(words.data(), memory, (extended ? words.size() : 8) * sizeof(uint32_t));
    if (extended) {
        for (int i = 0; i < 16; ++i) {
            write(uc, UC_ARM_REG_S0 + i, words[8 + static_cast<std::size_t>(i)]);
        }
        write(uc, UC_ARM_REG_FPSCR, words[24]);
    }
    const uint32_t xpsr = words[7];
    const uint32_t padding = (xpsr & XPSR_ALIGNED) != 0 ? 4u : 0u;
    // E.g. a basic frame at 0x2000FFD8 with bit 9 set gives 0x2000FFD8 + 32 + 4 = 0x2000FFFC,
    // undoing plan_frame's padding.
    uint32_t new_sp = sp + (extended ? EXTENDED_FRAME_BYTES : BASIC_FRAME_BYTES) + padding;
    uint32_t psr = xpsr & ~XPSR_ALIGNED;
    uint32_t ipsr = xpsr & XPSR_EXCEPTION;
    uint32_t control = read(uc, UC_ARM_REG_CONTROL);
    control = extended ? (control | CONTROL_FPCA) : (control & ~CONTROL_FPCA);
    std::array<int, 10> ids = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,  UC_ARM_REG_R12,
                               UC_ARM_REG_LR,  UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL};
    std::array<void*, 10> values = {&words[0], &words[1], &words[2], &words[3], &words[4],
                                    &words[5], &new_sp,   &psr,      &ipsr,     &control};
    uc_reg_write_batch(uc, ids.data(), values.data(), static_cast<int>(ids.size()));
    // The stacked return address is handed back unchanged; the caller decides where PC goes.
    return words[6];
}

}  // namespace sim
