#include "rcc.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

#include "mcu.h"
#include "stm32f303xc.h"

namespace sim {

namespace {

constexpr uint32_t CR = offsetof(RCC_TypeDef, CR);
constexpr uint32_t CFGR = offsetof(RCC_TypeDef, CFGR);
constexpr uint32_t CIR = offsetof(RCC_TypeDef, CIR);
constexpr uint32_t APB2RSTR = offsetof(RCC_TypeDef, APB2RSTR);
constexpr uint32_t APB1RSTR = offsetof(RCC_TypeDef, APB1RSTR);
constexpr uint32_t AHBENR = offsetof(RCC_TypeDef, AHBENR);
constexpr uint32_t APB2ENR = offsetof(RCC_TypeDef, APB2ENR);
constexpr uint32_t APB1ENR = offsetof(RCC_TypeDef, APB1ENR);
constexpr uint32_t BDCR = offsetof(RCC_TypeDef, BDCR);
constexpr uint32_t CSR = offsetof(RCC_TypeDef, CSR);
constexpr uint32_t AHBRSTR = offsetof(RCC_TypeDef, AHBRSTR);
constexpr uint32_t CFGR2 = offsetof(RCC_TypeDef, CFGR2);
constexpr uint32_t CFGR3 = offsetof(RCC_TypeDef, CFGR3);

constexpr uint32_t CR_RESET_TRIM = 16u << RCC_CR_HSITRIM_Pos;
constexpr uint32_t AHBENR_RESET = RCC_AHBENR_SRAMEN | RCC_AHBENR_FLITFEN;
constexpr uint32_t CSR_RESET = 0x0C000000u;  // pin and power-on reset flags
// Bits of RCC_CIR software keeps: the ready interrupt enables. The ready
// interrupts themselves are not modelled.
constexpr uint32_t CIR_ENABLES = 0x00001F00u;
// RCC_BDCR and RCC_CSR: the low-speed oscillators are ready as soon as they
// are on; their start-up does not matter to this board.
constexpr uint32_t BDCR_LSEON = 1u << 0;
constexpr uint32_t BDCR_LSERDY = 1u << 1;
constexpr uint32_t CSR_LSION = 1u << 0;
constexpr uint32_t CSR_LSIRDY = 1u << 1;
constexpr uint32_t CSR_RMVF = 1u << 24;
constexpr uint32_t CSR_RESET_FLAGS = 0xFF000000u;
// PLL configuration: fixed while the PLL runs.
constexpr uint32_t CFGR_PLL_CONFIG = RCC_CFGR_PLLSRC | RCC_CFGR_PLLMUL | RCC_CFGR_PLLXTPRE;
constexpr uint32_t PLLSRC_HSE_PREDIV = 2u << RCC_CFGR_PLLSRC_Pos;

uint32_t ahb_divider(uint32_t hpre)
{
    static constexpr uint32_t DIVIDERS[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return hpre < 8 ? 1 : DIVIDERS[hpre - 8];
}

uint32_t apb_divider(uint32_t ppre)
{
    return ppre < 4 ? 1 : 1u << (ppre - 3);
}

cycles_t later(cycles_t a, cycles_t b)
{
    return std::max(a, b);
}

cycles_t plus(cycles_t t, cycles_t dt)
{
    return t == NEVER ? NEVER : t + dt;
}

std::string mhz(uint32_t hz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g MHz", hz / 1e6);
    return text;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

} // namespace

Rcc::Rcc(Mcu& mcu)
    : mcu_(mcu),
      cr_(RCC_CR_HSION | CR_RESET_TRIM),
      ahbenr_(AHBENR_RESET),
      csr_(CSR_RESET)
{
    hsi_ = Oscillator{true, 0};
    mcu_.clock.add(*this);
}

void Rcc::on_clock_change(std::function<void()> listener)
{
    listeners_.push_back(std::move(listener));
}

void Rcc::notify()
{
    check_limits();
    for (const auto& listener : listeners_) {
        listener();
    }
}

void Rcc::check_limits()
{
    const uint32_t pclk1 = pclk1_hz();
    const bool pclk1_over = pclk1 > PCLK1_MAX_HZ;
    if (pclk1_over && !pclk1_over_) {
        mcu_.violations.report("RCC", "apb-limit",
                               "RCC_CFGR.PPRE1 gives PCLK1 " + mhz(pclk1) + ", at most " + mhz(PCLK1_MAX_HZ));
    }
    pclk1_over_ = pclk1_over;
    const uint32_t pclk2 = pclk2_hz();
    const bool pclk2_over = pclk2 > PCLK2_MAX_HZ;
    if (pclk2_over && !pclk2_over_) {
        mcu_.violations.report("RCC", "apb-limit",
                               "RCC_CFGR.PPRE2 gives PCLK2 " + mhz(pclk2) + ", at most " + mhz(PCLK2_MAX_HZ));
    }
    pclk2_over_ = pclk2_over;
}

void Rcc::report_pll_locked(const char* reg, uint32_t held, uint32_t written)
{
    mcu_.violations.report("RCC", "pll-locked",
                           std::string(reg) + " PLL settings written " + hex(written) + " while the PLL is on (kept " +
                               hex(held) + ")");
}

bool Rcc::ready(const Oscillator& osc) const
{
    return osc.on && mcu_.clock.now() >= osc.ready_at;
}

bool Rcc::pll_uses_hse() const
{
    return (cfgr_ & PLLSRC_HSE_PREDIV) != 0;
}

cycles_t Rcc::pll_ready_at() const
{
    if (!pll_.on) {
        return NEVER;
    }
    // The PLL locks a lock time after both it and its input run.
    const Oscillator& input = pll_uses_hse() ? hse_ : hsi_;
    const cycles_t input_ready = input.on ? input.ready_at : NEVER;
    return later(pll_.ready_at, plus(input_ready, PLL_LOCK_CYCLES));
}

bool Rcc::pll_ready() const
{
    return pll_.on && mcu_.clock.now() >= pll_ready_at();
}

cycles_t Rcc::source_ready_at(Source source) const
{
    switch (source) {
    case Source::hsi:
        return hsi_.on ? hsi_.ready_at : NEVER;
    case Source::hse:
        return hse_.on ? hse_.ready_at : NEVER;
    case Source::pll:
        return pll_ready_at();
    }
    return NEVER;
}

bool Rcc::source_ready(Source source) const
{
    const cycles_t at = source_ready_at(source);
    return at != NEVER && mcu_.clock.now() >= at;
}

bool Rcc::drives_sysclk(Source source) const
{
    if (sws_ == source) {
        return true;
    }
    if (sws_ != Source::pll) {
        return false;
    }
    return source == (pll_uses_hse() ? Source::hse : Source::hsi);
}

uint32_t Rcc::pll_hz() const
{
    const uint32_t mul = std::min<uint32_t>(((cfgr_ & RCC_CFGR_PLLMUL) >> RCC_CFGR_PLLMUL_Pos) + 2u, 16u);
    const uint32_t prediv = ((cfgr2_ & RCC_CFGR2_PREDIV) >> RCC_CFGR2_PREDIV_Pos) + 1u;
    const uint32_t input = pll_uses_hse() ? HSE_HZ / prediv : HSI_HZ / 2u;
    return input * mul;
}

uint32_t Rcc::sysclk_hz() const
{
    switch (sws_) {
    case Source::hsi:
        return HSI_HZ;
    case Source::hse:
        return HSE_HZ;
    case Source::pll:
        return pll_hz();
    }
    return 0;
}

uint32_t Rcc::hclk_hz() const
{
    return sysclk_hz() / ahb_divider((cfgr_ & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos);
}

uint32_t Rcc::pclk1_hz() const
{
    return hclk_hz() / apb_divider((cfgr_ & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos);
}

uint32_t Rcc::pclk2_hz() const
{
    return hclk_hz() / apb_divider((cfgr_ & RCC_CFGR_PPRE2) >> RCC_CFGR_PPRE2_Pos);
}

uint32_t Rcc::tim_apb1_hz() const
{
    const bool divided = apb_divider((cfgr_ & RCC_CFGR_PPRE1) >> RCC_CFGR_PPRE1_Pos) != 1;
    return divided ? 2u * pclk1_hz() : pclk1_hz();
}

uint32_t Rcc::usart1_hz() const
{
    switch ((cfgr3_ & RCC_CFGR3_USART1SW) >> RCC_CFGR3_USART1SW_Pos) {
    case 0:
        return pclk2_hz();
    case 1:
        return sysclk_hz();
    case 2:
        return (bdcr_ & BDCR_LSEON) != 0 ? LSE_HZ : 0u;
    default:
        return ready(hsi_) ? HSI_HZ : 0u;
    }
}

uint32_t Rcc::i2c1_hz() const
{
    if ((cfgr3_ & RCC_CFGR3_I2C1SW) != 0) {
        return sysclk_hz();
    }
    return ready(hsi_) ? HSI_HZ : 0u;
}

uint32_t Rcc::read_cr() const
{
    uint32_t value = cr_ | (HSI_FACTORY_CAL << RCC_CR_HSICAL_Pos);
    if (ready(hsi_)) {
        value |= RCC_CR_HSIRDY;
    }
    if (ready(hse_)) {
        value |= RCC_CR_HSERDY;
    }
    if (pll_ready()) {
        value |= RCC_CR_PLLRDY;
    }
    return value;
}

uint32_t Rcc::read_cfgr() const
{
    // PLLXTPRE is the same bit as PREDIV bit 0.
    const uint32_t xtpre = (cfgr2_ & 1u) << RCC_CFGR_PLLXTPRE_Pos;
    return cfgr_ | xtpre | (static_cast<uint32_t>(sws_) << RCC_CFGR_SWS_Pos);
}

uint32_t Rcc::read(uint32_t offset, unsigned size)
{
    uint32_t value = 0;
    switch (offset & ~3u) {
    case CR:
        value = read_cr();
        break;
    case CFGR:
        value = read_cfgr();
        break;
    case CIR:
        value = cir_;
        break;
    case APB2RSTR:
        value = apb2rstr_;
        break;
    case APB1RSTR:
        value = apb1rstr_;
        break;
    case AHBENR:
        value = ahbenr_;
        break;
    case APB2ENR:
        value = apb2enr_;
        break;
    case APB1ENR:
        value = apb1enr_;
        break;
    case BDCR:
        value = bdcr_ | ((bdcr_ & BDCR_LSEON) != 0 ? BDCR_LSERDY : 0u);
        break;
    case CSR:
        value = csr_ | ((csr_ & CSR_LSION) != 0 ? CSR_LSIRDY : 0u);
        break;
    case AHBRSTR:
        value = ahbrstr_;
        break;
    case CFGR2:
        value = cfgr2_;
        break;
    case CFGR3:
        value = cfgr3_;
        break;
    default:
        break;
    }
    return (value & access_lanes(offset, size)) >> (8u * (offset & 3u));
}

void Rcc::set_oscillator(Oscillator& osc, bool on, cycles_t startup)
{
    if (on && !osc.on) {
        osc = Oscillator{true, mcu_.clock.now() + startup};
    } else if (!on) {
        osc = Oscillator{};
    }
}

void Rcc::write_cr(uint32_t value)
{
    // An oscillator that clocks the system cannot be turned off.
    const bool hsi_on = (value & RCC_CR_HSION) != 0 || drives_sysclk(Source::hsi);
    const bool hse_on = (value & RCC_CR_HSEON) != 0 || drives_sysclk(Source::hse);
    const bool pll_on = (value & RCC_CR_PLLON) != 0 || drives_sysclk(Source::pll);
    // The HSE bypass is chosen while the HSE is off.
    const uint32_t bypass = hse_.on ? (cr_ & RCC_CR_HSEBYP) : (value & RCC_CR_HSEBYP);

    const bool pll_starts = pll_on && !pll_.on;
    set_oscillator(hsi_, hsi_on, HSI_STARTUP_CYCLES);
    set_oscillator(hse_, hse_on, HSE_STARTUP_CYCLES);
    set_oscillator(pll_, pll_on, PLL_LOCK_CYCLES);
    if (pll_starts && pll_hz() > PLL_MAX_HZ) {
        mcu_.violations.report("RCC", "pll-limit",
                               "RCC_CR.PLLON with RCC_CFGR.PLLMUL/PLLSRC for a PLL output of " + mhz(pll_hz()) +
                                   ", at most " + mhz(PLL_MAX_HZ));
    }

    cr_ = (value & (RCC_CR_HSITRIM | RCC_CR_CSSON)) | bypass;
    cr_ |= (hsi_on ? RCC_CR_HSION : 0u) | (hse_on ? RCC_CR_HSEON : 0u) | (pll_on ? RCC_CR_PLLON : 0u);
    try_switch();
}

void Rcc::write_cfgr(uint32_t value)
{
    if (pll_.on) {
        const uint32_t held = read_cfgr() & CFGR_PLL_CONFIG;
        if ((value & CFGR_PLL_CONFIG) != held) {
            report_pll_locked("RCC_CFGR", held, value & CFGR_PLL_CONFIG);
        }
        value = (value & ~CFGR_PLL_CONFIG) | held;
    } else {
        cfgr2_ = (cfgr2_ & ~1u) | ((value & RCC_CFGR_PLLXTPRE) >> RCC_CFGR_PLLXTPRE_Pos);
    }
    cfgr_ = value & ~(RCC_CFGR_SWS | RCC_CFGR_PLLXTPRE);
    try_switch();
}

void Rcc::write_cfgr2(uint32_t value)
{
    if (pll_.on) {
        if ((value & RCC_CFGR2_PREDIV) != (cfgr2_ & RCC_CFGR2_PREDIV)) {
            report_pll_locked("RCC_CFGR2", cfgr2_ & RCC_CFGR2_PREDIV, value & RCC_CFGR2_PREDIV);
        }
        value = (value & ~RCC_CFGR2_PREDIV) | (cfgr2_ & RCC_CFGR2_PREDIV);
    }
    cfgr2_ = value;
}

void Rcc::write(uint32_t offset, uint32_t value, unsigned size)
{
    const uint32_t lanes = access_lanes(offset, size);
    const uint32_t bits = (value << (8u * (offset & 3u))) & lanes;
    const uint32_t word = offset & ~3u;
    const uint32_t old = read(word, 4);
    const uint32_t merged = (old & ~lanes) | bits;
    switch (word) {
    case CR:
        write_cr(merged);
        break;
    case CFGR:
        write_cfgr(merged);
        break;
    case CIR:
        cir_ = merged & CIR_ENABLES;
        break;
    case APB2RSTR:
        apb2rstr_ = merged;
        break;
    case APB1RSTR:
        apb1rstr_ = merged;
        break;
    case AHBENR:
        ahbenr_ = merged;
        break;
    case APB2ENR:
        apb2enr_ = merged;
        break;
    case APB1ENR:
        apb1enr_ = merged;
        break;
    case BDCR:
        bdcr_ = merged & ~BDCR_LSERDY;
        break;
    case CSR:
        csr_ = merged & ~CSR_LSIRDY;
        if ((bits & CSR_RMVF) != 0) {
            csr_ &= ~CSR_RESET_FLAGS;
        }
        break;
    case AHBRSTR:
        ahbrstr_ = merged;
        break;
    case CFGR2:
        write_cfgr2(merged);
        break;
    case CFGR3:
        cfgr3_ = merged;
        break;
    default:
        return;
    }
    notify();
}

void Rcc::try_switch()
{
    const uint32_t sw = (cfgr_ & RCC_CFGR_SW) >> RCC_CFGR_SW_Pos;
    if (sw > static_cast<uint32_t>(Source::pll)) {
        mcu_.clock.schedule(*this, NEVER);  // not a clock: no switch
        return;
    }
    const auto target = static_cast<Source>(sw);
    if (target == sws_) {
        mcu_.clock.schedule(*this, NEVER);
        return;
    }
    if (source_ready(target)) {
        sws_ = target;
        mcu_.clock.schedule(*this, NEVER);
        notify();
        return;
    }
    // The switch happens when the target clock becomes ready.
    mcu_.clock.schedule(*this, source_ready_at(target));
}

void Rcc::on_event(cycles_t)
{
    try_switch();
}

} // namespace sim
