/*
 * Keeps the SYSCFG registers as words, merging narrow writes into the stored word, and answers
 * exti_port from the EXTICR words. Writes to EXTICR words clear their upper half, so reserved bits
 * always read 0.
 */
#include "syscfg.h"

#include <cstddef>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t EXTICR = offsetof(SYSCFG_TypeDef, EXTICR);
// Each EXTICR register holds the ports of four lines, 4 bits each, in its
// low half; the upper half is reserved.
constexpr uint32_t EXTICR_USED = 0x0000FFFFu;

bool is_exticr(uint32_t word)
{
    // Four consecutive EXTICR words starting at offset EXTICR.
    return word >= EXTICR && word < EXTICR + 4 * 4;
}

} // namespace

Syscfg::Syscfg(Mcu& mcu) : mcu_(mcu)
{
}

bool Syscfg::clock_enabled() const
{
    return mcu_.rcc.apb2_enabled(RCC_APB2ENR_SYSCFGEN);
}

int Syscfg::exti_port(int line) const
{
    if (line < 0 || line > 15) {
        return -1;
    }
    const uint32_t reg = words_[EXTICR / 4 + static_cast<uint32_t>(line) / 4];
    const uint32_t shift = SYSCFG_EXTICR1_EXTI0_Pos + 4u * (static_cast<uint32_t>(line) % 4);
    return static_cast<int>((reg >> shift) & 0xFu);
}

uint32_t Syscfg::read(uint32_t offset, unsigned size)
{
    const uint32_t word = offset & ~3u;
    // Offsets past 0x1B read 0 and ignore writes.
    if (word / 4 >= words_.size()) {
        return 0;
    }
    return (words_[word / 4] & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void Syscfg::write(uint32_t offset, uint32_t value, unsigned size)
{
    const uint32_t word = offset & ~3u;
    if (word / 4 >= words_.size()) {
        return;
    }
    const uint32_t lanes = access_lanes(offset, size);
    // Bits outside the access's lanes keep their stored value; the value is shifted to its byte
    // offset first.
    uint32_t merged = (words_[word / 4] & ~lanes) | ((value << (8u * (offset & 3u))) & lanes);
    if (is_exticr(word)) {
        merged &= EXTICR_USED;
    }
    words_[word / 4] = merged;
}

} // namespace sim
