#include "nvic.h"

#include "mcu.h"

namespace sim {

namespace {

// Register groups of 32-bit words, each bit one device interrupt.
constexpr uint32_t ISER = 0x000;
constexpr uint32_t ICER = 0x080;
constexpr uint32_t ISPR = 0x100;
constexpr uint32_t ICPR = 0x180;
constexpr uint32_t IABR = 0x200;
constexpr uint32_t IP = 0x300;
constexpr uint32_t GROUP_WORDS = 8;

bool is_enabled(const Mcu& mcu, int irqn)
{
    return mcu.cpu.enabled(irqn);
}

bool is_pending(const Mcu& mcu, int irqn)
{
    return mcu.cpu.pending(EXC_IRQ0 + irqn);
}

bool is_active(const Mcu& mcu, int irqn)
{
    return mcu.cpu.active(EXC_IRQ0 + irqn);
}

} // namespace

NvicRegs::NvicRegs(Mcu& mcu) : mcu_(mcu)
{
}

uint32_t NvicRegs::read_bits(uint32_t word, bool (*state)(const Mcu&, int)) const
{
    uint32_t bits = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int irqn = static_cast<int>(word * 32 + bit);
        if (irqn < DEVICE_IRQS && state(mcu_, irqn)) {
            bits |= 1u << bit;
        }
    }
    return bits;
}

uint8_t NvicRegs::read_priority(uint32_t irqn) const
{
    return irqn < DEVICE_IRQS ? mcu_.cpu.priority(EXC_IRQ0 + static_cast<int>(irqn)) : 0;
}

uint32_t NvicRegs::read(uint32_t offset, unsigned size)
{
    const uint32_t word = (offset & 0x7Fu) / 4;
    if (offset >= IP) {
        // Priority bytes: a wider access reads several at once.
        uint32_t value = 0;
        for (unsigned i = 0; i < size; ++i) {
            value |= uint32_t{read_priority(offset - IP + i)} << (8 * i);
        }
        return value;
    }
    if (word >= GROUP_WORDS) {
        return 0;
    }
    switch (offset & ~0x7Fu) {
    case ISER:
    case ICER:
        return read_bits(word, is_enabled);
    case ISPR:
    case ICPR:
        return read_bits(word, is_pending);
    case IABR:
        return read_bits(word, is_active);
    default:
        return 0;
    }
}

void NvicRegs::write(uint32_t offset, uint32_t value, unsigned size)
{
    if (offset >= IP) {
        for (unsigned i = 0; i < size; ++i) {
            const uint32_t irqn = offset - IP + i;
            if (irqn < DEVICE_IRQS) {
                mcu_.cpu.set_priority(EXC_IRQ0 + static_cast<int>(irqn), static_cast<uint8_t>(value >> (8 * i)));
            }
        }
        return;
    }
    const uint32_t word = (offset & 0x7Fu) / 4;
    const uint32_t group = offset & ~0x7Fu;
    // Every one of these registers acts on the bits written as 1 only.
    for (int bit = 0; bit < 32; ++bit) {
        const int irqn = static_cast<int>(word * 32 + bit);
        if ((value & (1u << bit)) == 0 || irqn >= DEVICE_IRQS || word >= GROUP_WORDS) {
            continue;
        }
        switch (group) {
        case ISER:
            mcu_.cpu.set_enabled(irqn, true);
            break;
        case ICER:
            mcu_.cpu.set_enabled(irqn, false);
            break;
        case ISPR:
            mcu_.cpu.set_pending(EXC_IRQ0 + irqn);
            break;
        case ICPR:
            mcu_.cpu.clear_pending(EXC_IRQ0 + irqn);
            break;
        default:
            break;  // IABR is read only
        }
    }
}

} // namespace sim
