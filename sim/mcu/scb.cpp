/*
 * Models the system control block as a bus peripheral addressed by offset and access size. The
 * system handler priority bytes, ICSR and AIRCR are passed straight through to the simulated CPU
 * in mcu_.cpu, so reads always reflect its current pending, active, priority and grouping state. A
 * few software-writable words are stored in words_; the other stored words read back zero, except
 * CPUID, which the constructor sets. An AIRCR write that carries the key can latch a reset
 * request, which stays set and is read through reset_requested().
 */
#include "scb.h"

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t CPUID = 0x00;
constexpr uint32_t ICSR = 0x04;
constexpr uint32_t AIRCR = 0x0C;
constexpr uint32_t SHP_FIRST = 0x18;  // priority bytes of exceptions 4..15
// One past the last priority byte: 12 bytes from 0x18, so offset 0x23 is exception 15.
constexpr uint32_t SHP_END = 0x24;

constexpr uint32_t CPUID_CORTEX_M4_R0P1 = 0x410FC241u;
// AIRCR reads back this key in its upper half; writes must carry 0x05FA.
constexpr uint32_t VECTKEYSTAT = 0xFA05u;
constexpr uint32_t VECTKEY = 0x05FAu;
constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
constexpr uint32_t ICSR_ISRPENDING = 1u << 22;

// Only the registers the core lets software write keep what is written.
bool writable(uint32_t offset)
{
    // CPUID, ICSR and AIRCR are absent here: CPUID keeps its constructor value, and write handles
    // ICSR and AIRCR before calling this.
    return offset == 0x10 /* SCR */ || offset == 0x14 /* CCR */ || offset == 0x24 /* SHCSR */ ||
           offset == ScbRegs::VTOR || offset == ScbRegs::CPACR;
}

} // namespace

ScbRegs::ScbRegs(Mcu& mcu) : mcu_(mcu)
{
    // words_ starts all zero, so CPUID is the only stored word with a nonzero reset value.
    words_[CPUID / 4] = CPUID_CORTEX_M4_R0P1;
}

uint32_t ScbRegs::read_icsr() const
{
    const Cpu& cpu = mcu_.cpu;
    const uint32_t pending = static_cast<uint32_t>(cpu.highest_pending());
    uint32_t value = static_cast<uint32_t>(cpu.active_exception()) & SCB_ICSR_VECTACTIVE_Msk;
    value |= (pending << SCB_ICSR_VECTPENDING_Pos) & SCB_ICSR_VECTPENDING_Msk;
    // ISRPENDING means the highest pending exception is an external interrupt, numbered at or
    // above EXC_IRQ0.
    if (pending >= static_cast<uint32_t>(EXC_IRQ0)) {
        value |= ICSR_ISRPENDING;
    }
    if (cpu.pending(EXC_SYSTICK)) {
        value |= SCB_ICSR_PENDSTSET_Msk;
    }
    if (cpu.pending(EXC_PENDSV)) {
        value |= ICSR_PENDSVSET;
    }
    return value;
}

void ScbRegs::write_icsr(uint32_t value)
{
    Cpu& cpu = mcu_.cpu;
    // With both the set and the clear bit written, set wins, because clear is only checked in the
    // else branch.
    if (value & SCB_ICSR_PENDSTSET_Msk) {
        cpu.set_pending(EXC_SYSTICK);
    } else if (value & SCB_ICSR_PENDSTCLR_Msk) {
        cpu.clear_pending(EXC_SYSTICK);
    }
    if (value & ICSR_PENDSVSET) {
        cpu.set_pending(EXC_PENDSV);
    } else if (value & ICSR_PENDSVCLR) {
        cpu.clear_pending(EXC_PENDSV);
    }
}

void ScbRegs::write_aircr(uint32_t value)
{
    // The whole upper half must equal 0x05FA; any other value drops the write, PRIGROUP and
    // SYSRESETREQ included.
    if ((value >> SCB_AIRCR_VECTKEY_Pos) != VECTKEY) {
        return;  // the core ignores a write without its key
    }
    mcu_.cpu.set_priority_grouping((value & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos);
    if (value & SCB_AIRCR_SYSRESETREQ_Msk) {
        // The request latches and is never cleared here.
        reset_requested_ = true;
    }
}

uint32_t ScbRegs::read(uint32_t offset, unsigned size)
{
    if (offset >= SHP_FIRST && offset < SHP_END) {
        uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            // Byte i of the access is exception 4 + (offset - 0x18) + i; a word read at 0x1C gives
            // exceptions 8..11, exception 8 in the low byte.
            const int exception = static_cast<int>(4 + offset - SHP_FIRST + i);
            value |= uint32_t{mcu_.cpu.priority(exception)} << (8 * i);
        }
        return value;
    }
    uint32_t value = 0;
    switch (offset & ~3u) {
    case ICSR:
        value = read_icsr();
        break;
    case AIRCR:
        // Reads show 0xFA05 in the key field rather than the write key, plus the grouping from the
        // CPU.
        value = (VECTKEYSTAT << SCB_AIRCR_VECTKEY_Pos) |
                (mcu_.cpu.priority_grouping() << SCB_AIRCR_PRIGROUP_Pos);
        break;
    default:
        // words_ covers offsets 0x00..0x8F; anything beyond that reads 0.
        value = offset / 4 < words_.size() ? words_[offset / 4] : 0;
        break;
    }
    // A narrower access reads its bytes of the word.
    return size == 4 ? value : (value >> (8 * (offset & 3u))) & ((1u << (8 * size)) - 1u);
}

void ScbRegs::write(uint32_t offset, uint32_t value, unsigned size)
{
    if (offset >= SHP_FIRST && offset < SHP_END) {
        for (unsigned i = 0; i < size; ++i) {
            const int exception = static_cast<int>(4 + offset - SHP_FIRST + i);
            mcu_.cpu.set_priority(exception, static_cast<uint8_t>(value >> (8 * i)));
        }
        return;
    }
    // Byte and halfword writes to the non-priority registers are dropped.
    if (size != 4) {
        return;  // the remaining registers are word registers
    }
    if (offset == ICSR) {
        write_icsr(value);
    } else if (offset == AIRCR) {
        write_aircr(value);
    } else if (writable(offset)) {
        words_[offset / 4] = value;
    }
}

} // namespace sim
