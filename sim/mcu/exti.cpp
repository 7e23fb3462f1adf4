#include "exti.h"

#include <array>
#include <cstddef>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t IMR1 = offsetof(EXTI_TypeDef, IMR1);
constexpr uint32_t EMR1 = offsetof(EXTI_TypeDef, EMR1);
constexpr uint32_t RTSR1 = offsetof(EXTI_TypeDef, RTSR1);
constexpr uint32_t FTSR1 = offsetof(EXTI_TypeDef, FTSR1);
constexpr uint32_t SWIER1 = offsetof(EXTI_TypeDef, SWIER1);
constexpr uint32_t PR1 = offsetof(EXTI_TypeDef, PR1);
constexpr uint32_t IMR2 = offsetof(EXTI_TypeDef, IMR2);
constexpr uint32_t EMR2 = offsetof(EXTI_TypeDef, EMR2);
constexpr uint32_t RTSR2 = offsetof(EXTI_TypeDef, RTSR2);
constexpr uint32_t FTSR2 = offsetof(EXTI_TypeDef, FTSR2);
constexpr uint32_t SWIER2 = offsetof(EXTI_TypeDef, SWIER2);
constexpr uint32_t PR2 = offsetof(EXTI_TypeDef, PR2);

// Internal lines 23..28 (I2C, USART wake-up...) are unmasked at reset.
constexpr uint32_t IMR1_RESET = 0x1F800000u;
constexpr uint32_t IMR2_RESET = 0xFFFFFFFCu;

// The interrupt request lines of the GPIO lines and the lines each serves.
struct Request {
    int irqn;
    uint32_t lines;
};
constexpr std::array<Request, 7> REQUESTS{{
    {EXTI0_IRQn, 1u << 0},
    {EXTI1_IRQn, 1u << 1},
    {EXTI2_TSC_IRQn, 1u << 2},
    {EXTI3_IRQn, 1u << 3},
    {EXTI4_IRQn, 1u << 4},
    {EXTI9_5_IRQn, 0x000003E0u},
    {EXTI15_10_IRQn, 0x0000FC00u},
}};

} // namespace

Exti::Exti(Mcu& mcu) : mcu_(mcu), imr1_(IMR1_RESET), imr2_(IMR2_RESET)
{
}

void Exti::edge(int port, int line, bool rising)
{
    if (line < 0 || line > 15 || mcu_.syscfg.exti_port(line) != port) {
        return;
    }
    const uint32_t bit = 1u << line;
    if ((rising ? rtsr1_ : ftsr1_) & bit) {
        pend(bit);
    }
}

void Exti::pend(uint32_t lines)
{
    // The pending register sits behind the interrupt mask: a masked line
    // does not become pending.
    pr1_ |= lines & imr1_;
    update_requests();
}

void Exti::update_requests()
{
    for (const Request& request : REQUESTS) {
        mcu_.cpu.set_irq_line(request.irqn, (pr1_ & imr1_ & request.lines) != 0);
    }
}

uint32_t Exti::read(uint32_t offset, unsigned size)
{
    uint32_t value = 0;
    switch (offset & ~3u) {
    case IMR1:
        value = imr1_;
        break;
    case EMR1:
        value = emr1_;
        break;
    case RTSR1:
        value = rtsr1_;
        break;
    case FTSR1:
        value = ftsr1_;
        break;
    case SWIER1:
        value = swier1_;
        break;
    case PR1:
        value = pr1_;
        break;
    case IMR2:
        value = imr2_;
        break;
    case EMR2:
        value = emr2_;
        break;
    case RTSR2:
        value = rtsr2_;
        break;
    case FTSR2:
        value = ftsr2_;
        break;
    case SWIER2:
        value = swier2_;
        break;
    case PR2:
        value = pr2_;
        break;
    default:
        break;
    }
    return (value & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void Exti::write(uint32_t offset, uint32_t value, unsigned size)
{
    const uint32_t lanes = access_lanes(offset, size);
    const uint32_t bits = (value << (8u * (offset & 3u))) & lanes;
    auto store = [&](uint32_t& reg) { reg = (reg & ~lanes) | bits; };
    switch (offset & ~3u) {
    case IMR1:
        store(imr1_);
        break;
    case EMR1:
        store(emr1_);
        break;
    case RTSR1:
        store(rtsr1_);
        break;
    case FTSR1:
        store(ftsr1_);
        break;
    case SWIER1: {
        // A bit written 1 while clear raises its line once; it stays set
        // until its pending bit is cleared.
        const uint32_t raised = bits & ~swier1_;
        swier1_ |= bits;
        pend(raised);
        break;
    }
    case PR1:
        // rc_w1: writing 1 clears the pending bit (and its software request).
        pr1_ &= ~bits;
        swier1_ &= ~bits;
        break;
    case IMR2:
        store(imr2_);
        break;
    case EMR2:
        store(emr2_);
        break;
    case RTSR2:
        store(rtsr2_);
        break;
    case FTSR2:
        store(ftsr2_);
        break;
    case SWIER2:
        store(swier2_);
        break;
    case PR2:
        pr2_ &= ~bits;
        break;
    default:
        break;
    }
    update_requests();
}

} // namespace sim
