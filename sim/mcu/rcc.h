// Reset and clock control: the oscillators (HSI, HSE, PLL) with their
// start-up times and ready flags, the system clock switch, the bus
// prescalers, the peripheral kernel clock selections and the clock enable
// bits. The other models ask it for their clock frequencies and whether
// their bus clock is on, and may listen for clock changes to keep their
// counters exact.
//
// Rules of the reference manual it holds the firmware to (reported to
// Mcu::violations):
// - the PLL source, multiplier and HSE predivider take a write only while
//   the PLL is off; a change while it runs is ignored ("pll-locked");
// - the PLL output is at most 72 MHz ("pll-limit"), PCLK1 at most 36 MHz and
//   PCLK2 at most 72 MHz ("apb-limit"): faster is outside what the chip is
//   specified for, reported when the clock tree gets there;
// - a switch of the system clock happens only once its target is ready (a
//   target that never gets ready is never switched to).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "clock.h"
#include "peripheral.h"

namespace sim {

class Mcu;

inline constexpr uint32_t HSI_HZ = 8'000'000;
inline constexpr uint32_t HSE_HZ = 8'000'000;  // the board's crystal
inline constexpr uint32_t LSE_HZ = 32'768;

// Start-up times of the oscillators and the lock time of the PLL.
inline constexpr cycles_t HSI_STARTUP_CYCLES = us_to_cycles(2);
inline constexpr cycles_t HSE_STARTUP_CYCLES = ms_to_cycles(1);
inline constexpr cycles_t PLL_LOCK_CYCLES = us_to_cycles(100);

// Factory calibration of the HSI, as RCC_CR.HSICAL reads it.
inline constexpr uint32_t HSI_FACTORY_CAL = 0x8Au;

// The fastest the clock tree may run (datasheet, RM0316 clock tree).
inline constexpr uint32_t PLL_MAX_HZ = 72'000'000;
inline constexpr uint32_t PCLK1_MAX_HZ = 36'000'000;
inline constexpr uint32_t PCLK2_MAX_HZ = 72'000'000;

class Rcc : public Peripheral, public TimedSource {
public:
    explicit Rcc(Mcu& mcu);

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void on_event(cycles_t now) override;

    // Frequencies of the clock tree as configured now; 0 for a clock that
    // does not run.
    uint32_t sysclk_hz() const;
    uint32_t hclk_hz() const;
    uint32_t pclk1_hz() const;
    uint32_t pclk2_hz() const;
    // Kernel clock of the timers on APB1: PCLK1, doubled when the APB1
    // prescaler divides.
    uint32_t tim_apb1_hz() const;
    uint32_t usart1_hz() const;
    uint32_t i2c1_hz() const;

    // Bus clock enable bits (RCC_AHBENR, RCC_APB1ENR, RCC_APB2ENR): true when
    // every bit of `mask` is set.
    bool ahb_enabled(uint32_t mask) const { return (ahbenr_ & mask) == mask; }
    bool apb1_enabled(uint32_t mask) const { return (apb1enr_ & mask) == mask; }
    bool apb2_enabled(uint32_t mask) const { return (apb2enr_ & mask) == mask; }

    // Called after anything that may change a clock frequency or gate a
    // peripheral clock: the clock switch, a prescaler, a kernel clock
    // selection, an enable bit. Listeners compare with what they used.
    void on_clock_change(std::function<void()> listener);

private:
    enum class Source { hsi = 0, hse = 1, pll = 2 };

    struct Oscillator {
        bool on = false;
        cycles_t ready_at = NEVER;  // when it runs steadily after being turned on
    };

    bool ready(const Oscillator& osc) const;
    bool pll_ready() const;
    cycles_t pll_ready_at() const;
    bool source_ready(Source source) const;
    cycles_t source_ready_at(Source source) const;
    uint32_t pll_hz() const;
    bool pll_uses_hse() const;
    // True when `source` feeds the system clock, directly or through the PLL.
    bool drives_sysclk(Source source) const;

    uint32_t read_cr() const;
    uint32_t read_cfgr() const;
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    void write_cfgr2(uint32_t value);
    void set_oscillator(Oscillator& osc, bool on, cycles_t startup);
    // Completes a pending clock switch whose target is ready, or schedules
    // the time it will be.
    void try_switch();
    void notify();
    // Reports a clock of the tree that has just gone past its limit.
    void check_limits();
    void report_pll_locked(const char* reg, uint32_t held, uint32_t written);

    Mcu& mcu_;
    Oscillator hsi_;
    Oscillator hse_;
    Oscillator pll_;
    Source sws_ = Source::hsi;
    uint32_t cr_;     // the writable bits of RCC_CR
    uint32_t cfgr_ = 0;  // RCC_CFGR except SWS
    uint32_t cir_ = 0;
    uint32_t apb2rstr_ = 0;
    uint32_t apb1rstr_ = 0;
    uint32_t ahbenr_;
    uint32_t apb2enr_ = 0;
    uint32_t apb1enr_ = 0;
    uint32_t bdcr_ = 0;
    uint32_t csr_;
    uint32_t ahbrstr_ = 0;
    uint32_t cfgr2_ = 0;
    uint32_t cfgr3_ = 0;
    std::vector<std::function<void()>> listeners_;
    // Limits already reported, until the clock is back within them.
    bool pclk1_over_ = false;
    bool pclk2_over_ = false;
};

} // namespace sim
