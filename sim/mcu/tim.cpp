#include "tim.h"

#include <algorithm>
#include <cstddef>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t CR1 = offsetof(TIM_TypeDef, CR1);
constexpr uint32_t CR2 = offsetof(TIM_TypeDef, CR2);
constexpr uint32_t SMCR = offsetof(TIM_TypeDef, SMCR);
constexpr uint32_t DIER = offsetof(TIM_TypeDef, DIER);
constexpr uint32_t SR = offsetof(TIM_TypeDef, SR);
constexpr uint32_t EGR = offsetof(TIM_TypeDef, EGR);
constexpr uint32_t CCMR1 = offsetof(TIM_TypeDef, CCMR1);
constexpr uint32_t CCMR2 = offsetof(TIM_TypeDef, CCMR2);
constexpr uint32_t CCER = offsetof(TIM_TypeDef, CCER);
constexpr uint32_t CNT = offsetof(TIM_TypeDef, CNT);
constexpr uint32_t PSC = offsetof(TIM_TypeDef, PSC);
constexpr uint32_t ARR = offsetof(TIM_TypeDef, ARR);
constexpr uint32_t CCR1 = offsetof(TIM_TypeDef, CCR1);
constexpr uint32_t CCR4 = offsetof(TIM_TypeDef, CCR4);
constexpr uint32_t DCR = offsetof(TIM_TypeDef, DCR);
constexpr uint32_t DMAR = offsetof(TIM_TypeDef, DMAR);

constexpr uint32_t COUNTER_BITS = 0xFFFFu;  // a 16-bit timer
// The reference manual gives the auto-reload register 0xFFFF at reset: the
// counter runs through its full range until software sets a period.
constexpr uint32_t ARR_RESET = 0xFFFFu;
constexpr uint32_t CR1_BITS = 0x0BFFu;
constexpr uint32_t CNT_UIFCPY = 1u << 31;
// Interrupt sources with an enable bit at the same place in DIER.
constexpr uint32_t IRQ_FLAGS =
    TIM_SR_UIF | TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF | TIM_SR_TIF;
constexpr uint32_t EGR_TG = 1u << 6;
// Per channel in CCMR1/CCMR2: channel 2 and 4 sit 8 bits above 1 and 3.
constexpr uint32_t CCMR_CHANNEL_SHIFT = 8;

uint64_t periods_within(cycles_t dt, uint64_t hz)
{
    return (dt / CPU_HZ) * hz + (dt % CPU_HZ) * hz / CPU_HZ;
}

cycles_t cycles_for(uint64_t count, uint64_t hz)
{
    return (count * CPU_HZ + hz - 1) / hz;
}

} // namespace

GeneralTimer::GeneralTimer(Mcu& mcu) : mcu_(mcu), arr_(ARR_RESET), arr_active_(ARR_RESET)
{
    mcu_.clock.add(*this);
    mcu_.rcc.on_clock_change([this] { clock_changed(); });
}

bool GeneralTimer::clock_enabled() const
{
    return mcu_.rcc.apb1_enabled(RCC_APB1ENR_TIM4EN);
}

uint32_t GeneralTimer::running_hz() const
{
    if ((cr1_ & TIM_CR1_CEN) == 0 || !clock_enabled()) {
        return 0;
    }
    return mcu_.rcc.tim_apb1_hz();
}

uint32_t GeneralTimer::top() const
{
    // A count set above the auto-reload value runs on to the end of the
    // counter's range before it wraps.
    return count_ > arr_active_ ? COUNTER_BITS : arr_active_;
}

bool GeneralTimer::compares(int channel) const
{
    const uint32_t mode = ccmr_[channel / 2] >> (CCMR_CHANNEL_SHIFT * (channel % 2));
    return (mode & TIM_CCMR1_CC1S) == 0;  // output compare, not capture
}

uint64_t GeneralTimer::edges_within(cycles_t dt) const
{
    return periods_within(dt, hz_) / (uint64_t{psc_active_} + 1);
}

cycles_t GeneralTimer::edge_offset(uint64_t edges) const
{
    return cycles_for(edges * (uint64_t{psc_active_} + 1), hz_);
}

void GeneralTimer::match(uint32_t above, uint32_t upto)
{
    for (int channel = 0; channel < CHANNELS; ++channel) {
        const uint32_t value = ccr_active_[channel];
        if (compares(channel) && value > above && value <= upto) {
            sr_ |= TIM_SR_CC1IF << channel;
        }
    }
}

void GeneralTimer::transfer_preloads()
{
    psc_active_ = psc_;
    arr_active_ = arr_;
    ccr_active_ = ccr_;
}

void GeneralTimer::overflow()
{
    count_ = 0;
    if ((cr1_ & TIM_CR1_UDIS) == 0) {
        transfer_preloads();
        sr_ |= TIM_SR_UIF;
        ++updates_;
    }
    // The count 0 is a match too.
    for (int channel = 0; channel < CHANNELS; ++channel) {
        if (compares(channel) && ccr_active_[channel] == 0) {
            sr_ |= TIM_SR_CC1IF << channel;
        }
    }
    if ((cr1_ & TIM_CR1_OPM) != 0) {
        // One-pulse mode: the counter stops at the update event.
        cr1_ &= ~TIM_CR1_CEN;
        hz_ = 0;
        phase_ = 0;
    }
}

void GeneralTimer::sync(cycles_t now)
{
    while (hz_ != 0) {
        const uint64_t edges = edges_within(now - anchor_);
        if (edges == 0) {
            return;
        }
        if (arr_active_ == 0 && count_ == 0) {
            // An auto-reload value of 0 blocks the counter.
            anchor_ += edge_offset(edges);
            return;
        }
        const uint32_t last = top();
        const uint64_t to_wrap = uint64_t{last} - count_ + 1;
        if (edges < to_wrap) {
            match(count_, count_ + static_cast<uint32_t>(edges));
            count_ += static_cast<uint32_t>(edges);
            anchor_ += edge_offset(edges);
            return;
        }
        match(count_, last);
        anchor_ += edge_offset(to_wrap);
        overflow();
    }
}

void GeneralTimer::generate_update()
{
    // UG restarts the counter and the prescaler. With UDIS the update
    // event itself (register transfer, UIF) does not happen; with URS it
    // happens without UIF.
    count_ = 0;
    anchor_ = mcu_.clock.now();
    phase_ = 0;
    if ((cr1_ & TIM_CR1_UDIS) != 0) {
        return;
    }
    transfer_preloads();
    ++updates_;
    if ((cr1_ & TIM_CR1_URS) == 0) {
        sr_ |= TIM_SR_UIF;
    }
}

void GeneralTimer::set_rate(uint32_t hz)
{
    const cycles_t now = mcu_.clock.now();
    if (hz == hz_) {
        return;
    }
    if (hz_ != 0 && hz == 0) {
        phase_ = now - anchor_;  // where in the counter period it stopped
    } else if (hz_ == 0 && hz != 0) {
        hz_ = hz;
        const cycles_t period = edge_offset(1);
        anchor_ = now - std::min(phase_, period - 1);
    }
    hz_ = hz;
}

void GeneralTimer::reschedule()
{
    if (hz_ == 0 || (arr_active_ == 0 && count_ == 0)) {
        mcu_.clock.schedule(*this, NEVER);
        return;
    }
    const uint32_t last = top();
    uint64_t edges = uint64_t{last} - count_ + 1;  // the overflow
    for (int channel = 0; channel < CHANNELS; ++channel) {
        const uint32_t value = ccr_active_[channel];
        if (compares(channel) && value > count_ && value <= last) {
            edges = std::min<uint64_t>(edges, value - count_);
        }
    }
    mcu_.clock.schedule(*this, anchor_ + edge_offset(edges));
}

void GeneralTimer::update_request()
{
    mcu_.cpu.set_irq_line(TIM4_IRQn, (sr_ & dier_ & IRQ_FLAGS) != 0);
}

void GeneralTimer::clock_changed()
{
    const cycles_t now = mcu_.clock.now();
    sync(now);
    set_rate(running_hz());
    reschedule();
}

cycles_t GeneralTimer::steady_until(uint32_t offset)
{
    // The count, and the flags its matches raise, move at the counter's
    // edges only; every other register only by an access.
    sync(mcu_.clock.now());
    switch (offset & ~3u) {
    case CNT:
    case SR:
        return hz_ == 0 ? NEVER : anchor_ + edge_offset(1);
    default:
        return NEVER;
    }
}

bool GeneralTimer::counts_time(uint32_t offset) const
{
    return (offset & ~3u) == CNT;
}

void GeneralTimer::on_event(cycles_t now)
{
    sync(now);
    update_request();
    reschedule();
}

uint32_t GeneralTimer::read(uint32_t offset, unsigned size)
{
    // The timed events have raised every flag due by now; this only brings
    // the count up to date.
    sync(mcu_.clock.now());
    uint32_t value = 0;
    const uint32_t word = offset & ~3u;
    switch (word) {
    case CR1:
        value = cr1_;
        break;
    case CR2:
        value = cr2_;
        break;
    case SMCR:
        value = smcr_;
        break;
    case DIER:
        value = dier_;
        break;
    case SR:
        value = sr_;
        break;
    case CCMR1:
    case CCMR2:
        value = ccmr_[(word - CCMR1) / 4];
        break;
    case CCER:
        value = ccer_;
        break;
    case CNT:
        value = count_;
        if ((cr1_ & TIM_CR1_UIFREMAP) != 0 && (sr_ & TIM_SR_UIF) != 0) {
            value |= CNT_UIFCPY;
        }
        break;
    case PSC:
        value = psc_;
        break;
    case ARR:
        value = arr_;
        break;
    case DCR:
        value = dcr_;
        break;
    case DMAR:
        value = dmar_;
        break;
    default:
        if (word >= CCR1 && word <= CCR4) {
            value = ccr_[(word - CCR1) / 4];
        }
        break;  // EGR is write only
    }
    return (value & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void GeneralTimer::write(uint32_t offset, uint32_t value, unsigned size)
{
    sync(mcu_.clock.now());
    const uint32_t lanes = access_lanes(offset, size);
    const uint32_t bits = (value << (8u * (offset & 3u))) & lanes;
    auto store = [&](uint32_t& reg, uint32_t used) { reg = ((reg & ~lanes) | bits) & used; };
    const uint32_t word = offset & ~3u;
    switch (word) {
    case CR1:
        store(cr1_, CR1_BITS);
        break;
    case CR2:
        store(cr2_, ~0u);
        break;
    case SMCR:
        store(smcr_, ~0u);
        break;
    case DIER:
        store(dier_, ~0u);
        break;
    case SR:
        // rc_w0: a 0 clears its flag, a 1 leaves it as it is.
        sr_ &= bits | ~lanes;
        break;
    case EGR:
        if ((bits & TIM_EGR_UG) != 0) {
            generate_update();
        }
        sr_ |= bits & (TIM_SR_CC1IF | TIM_SR_CC2IF | TIM_SR_CC3IF | TIM_SR_CC4IF);
        if ((bits & EGR_TG) != 0) {
            sr_ |= TIM_SR_TIF;
        }
        break;
    case CCMR1:
    case CCMR2:
        store(ccmr_[(word - CCMR1) / 4], ~0u);
        break;
    case CCER:
        store(ccer_, ~0u);
        break;
    case CNT:
        // The prescaler keeps counting: only the count changes.
        store(count_, COUNTER_BITS);
        break;
    case PSC:
        store(psc_, COUNTER_BITS);  // takes effect at the next update event
        break;
    case ARR:
        store(arr_, COUNTER_BITS);
        if ((cr1_ & TIM_CR1_ARPE) == 0) {
            arr_active_ = arr_;
        }
        break;
    case DCR:
        store(dcr_, ~0u);
        break;
    case DMAR:
        store(dmar_, ~0u);
        break;
    default:
        if (word >= CCR1 && word <= CCR4) {
            const int channel = static_cast<int>((word - CCR1) / 4);
            store(ccr_[channel], COUNTER_BITS);
            const uint32_t mode = ccmr_[channel / 2] >> (CCMR_CHANNEL_SHIFT * (channel % 2));
            if ((mode & TIM_CCMR1_OC1PE) == 0) {
                ccr_active_[channel] = ccr_[channel];
            }
        }
        break;
    }
    set_rate(running_hz());
    update_request();
    reschedule();
}

} // namespace sim
