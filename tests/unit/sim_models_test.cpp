// The register models of the simulated STM32F303, driven through the
// firmware's own register structs: clocks and ready flags, TIM4 and SysTick
// timing, GPIO levels with EXTI edges, and the SPI, I2C and USART transfers
// with their durations.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console_receiver.h"
#include "core_cm4.h"
#include "mcu.h"
#include "stm32f303xc.h"
#include "support/bus_pins.h"

namespace {

using sim::cycles_t;

// Reads a register so that the access itself happens at cycle `t`.
uint32_t read_at(sim::Mcu& mcu, cycles_t t, const reg32_t& reg)
{
    // Moves the clock to BUS_ACCESS_CYCLES before `t`, so the read that follows is the access that
    // lands on `t`. The clock only moves forward, so callers read in rising order of `t`.
    mcu.clock.advance_to(t - sim::BUS_ACCESS_CYCLES);
    return reg;
}

// The board's clock set-up, register by register: HSE x9 = 72 MHz from the
// PLL, AHB /1, APB1 /2 (36 MHz, its timers 72 MHz), APB2 /1.
void clock_72mhz()
{
    // Each poll of these loops is a register read that moves the simulated clock on. The loops
    // therefore end once the oscillator, PLL or switch is ready, or at the Bench's stop signal.
    RCC->CR |= RCC_CR_HSEON;
    while ((RCC->CR & RCC_CR_HSERDY) == 0) {
    }
    // Fields as the header describes: the PLL multiplies the HSE by 9 (8 MHz × 9 = 72 MHz), and
    // APB1 divides by 2.
    RCC->CFGR = (7u << RCC_CFGR_PLLMUL_Pos) | (2u << RCC_CFGR_PLLSRC_Pos) | (4u << RCC_CFGR_PPRE1_Pos);
    RCC->CR |= RCC_CR_PLLON;
    while ((RCC->CR & RCC_CR_PLLRDY) == 0) {
    }
    // Prefetch and two wait states are set before the switch below puts the core on 72 MHz.
    FLASH->ACR = FLASH_ACR_PRFTBE | (2u << FLASH_ACR_LATENCY_Pos);
    // SW = 2 asks for the PLL; SWS reports the switch only once it has happened.
    RCC->CFGR |= 2u << RCC_CFGR_SW_Pos;
    while ((RCC->CFGR & RCC_CFGR_SWS) != (2u << RCC_CFGR_SWS_Pos)) {
    }
}

// A board whose busy loops end in a stop signal instead of hanging the
// test, with a handler for the SysTick exception the models may raise.
struct Bench {
    Bench()
    {
        // A busy loop that never sees its flag ends at 1000 simulated seconds instead of spinning
        // forever.
        mcu.clock.stop_at(sim::sec_to_cycles(1000));
        // Only SysTick gets a handler, an empty one, so the models may raise it; every other entry
        // stays null.
        vectors.fill(nullptr);
        vectors[sim::EXC_SYSTICK] = [] {};
        mcu.cpu.set_vectors(vectors.data(), vectors.size());
    }

    sim::Mcu mcu;
    std::array<sim::Vector, sim::EXCEPTIONS> vectors{};
};

class Board : public ::testing::Test {
protected:
    // Reads `reg` as it stands at cycle `t` on this fixture's board.
    uint32_t at(cycles_t t, const reg32_t& reg) { return read_at(mcu, t, reg); }

    Bench bench;
    // `bench` is declared first, so the board already exists when this reference binds to it.
    sim::Mcu& mcu = bench.mcu;
};

// ---------------------------------------------------------------------------
// RCC

using RccTest = Board;

TEST_F(RccTest, ResetRunsFromTheHsi)
{
    // HSION is bit 0, HSIRDY bit 1, and HSITRIM 16 in bits 3–7 gives 16 << 3 = 0x80, so the low
    // byte is 0x80 | 0x03 = 0x83.
    EXPECT_EQ(RCC->CR & 0xFFu, 0x83u) << "HSION, HSIRDY, HSITRIM 16";
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, 0u);
    EXPECT_EQ(mcu.rcc.sysclk_hz(), 8'000'000u);
    // The reset prescalers are all /1, so PCLK2 equals the 8 MHz system clock.
    EXPECT_EQ(mcu.rcc.pclk2_hz(), 8'000'000u);
}

TEST_F(RccTest, PllLocksAfterItsSourceAndTheSwitchWaitsForIt)
{
    const cycles_t t0 = mcu.clock.now();
    RCC->CR |= RCC_CR_HSEON;
    RCC->CFGR = (7u << RCC_CFGR_PLLMUL_Pos) | (2u << RCC_CFGR_PLLSRC_Pos) | (4u << RCC_CFGR_PPRE1_Pos);
    RCC->CR |= RCC_CR_PLLON;
    FLASH->ACR = 2u << FLASH_ACR_LATENCY_Pos;
    // Every step is written without waiting for a ready flag; the model must hold the switch until
    // the PLL locks.
    RCC->CFGR |= 2u << RCC_CFGR_SW_Pos;  // asked for before the PLL is ready

    const cycles_t hse_ready = t0 + sim::HSE_STARTUP_CYCLES;
    // The PLL lock time counts from the moment the HSE becomes ready, not from PLLON.
    const cycles_t pll_ready = hse_ready + sim::PLL_LOCK_CYCLES;
    EXPECT_EQ(at(hse_ready - sim::us_to_cycles(10), RCC->CR) & RCC_CR_HSERDY, 0u);
    EXPECT_NE(at(hse_ready + sim::us_to_cycles(10), RCC->CR) & RCC_CR_HSERDY, 0u);
    EXPECT_EQ(at(pll_ready - sim::us_to_cycles(10), RCC->CR) & RCC_CR_PLLRDY, 0u);
    // Read right after the sample taken 10 µs before lock, so the switch has not yet happened.
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, 0u) << "still on the HSI";
    EXPECT_NE(at(pll_ready + sim::us_to_cycles(10), RCC->CR) & RCC_CR_PLLRDY, 0u);
    // By now the read above has moved the clock past lock, and SWS shows the PLL.
    EXPECT_EQ(RCC->CFGR & RCC_CFGR_SWS, 2u << RCC_CFGR_SWS_Pos);

    EXPECT_EQ(mcu.rcc.sysclk_hz(), 72'000'000u);
    EXPECT_EQ(mcu.rcc.pclk1_hz(), 36'000'000u);
    EXPECT_EQ(mcu.rcc.tim_apb1_hz(), 72'000'000u) << "APB1 divides: its timers run at twice PCLK1";
    EXPECT_EQ(mcu.rcc.pclk2_hz(), 72'000'000u);
}

TEST_F(RccTest, OscillatorsFeedingTheSystemClockStayOnOthersLoseTheirReadyFlag)
{
    clock_72mhz();
    // The HSE, PLL and HSI are all switched off at once while the system runs from the PLL.
    RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_PLLON | RCC_CR_HSION);
    const uint32_t cr = RCC->CR;
    EXPECT_NE(cr & RCC_CR_HSERDY, 0u) << "the HSE feeds the PLL that clocks the system";
    EXPECT_NE(cr & RCC_CR_PLLRDY, 0u);
    EXPECT_EQ(cr & (RCC_CR_HSION | RCC_CR_HSIRDY), 0u) << "the HSI is free to stop";
    EXPECT_EQ(mcu.rcc.sysclk_hz(), 72'000'000u);
}

// ---------------------------------------------------------------------------
// TIM4 at 72 MHz with the prescaler of the board's 32 kHz time base

class Tim4Test : public Board {
protected:
    // One count takes PSC + 1 = 2250 timer clocks at 72 MHz, which gives 72,000,000 / 2250 =
    // 32,000 counts a second.
    static constexpr cycles_t COUNT = 2250;  // cycles per count at PSC 2249

    void SetUp() override
    {
        // The 72 MHz set-up comes first, so the timer clock is 72 MHz and not the reset 8 MHz.
        clock_72mhz();
        RCC->APB1ENR |= RCC_APB1ENR_TIM4EN;
        TIM4->PSC = 2249;
        TIM4->ARR = 0xFFFF;
        // UG loads the prescaler, which would otherwise wait for the first wrap. It also sets UIF,
        // so SR is cleared next.
        TIM4->EGR = TIM_EGR_UG;
        TIM4->SR = 0;
        TIM4->CR1 = TIM_CR1_CEN;
        // `start` is taken after CEN, so all the expected cycles below count from the enable.
        start = mcu.clock.now();
    }

    cycles_t start = 0;
};

TEST_F(Tim4Test, Counts32000ASecondAndWrapsEvery65536CountsWithAnUpdateRequest)
{
    TIM4->DIER = TIM_DIER_UIE;
    // One second is 72,000,000 cycles, and 72,000,000 / 2250 = 32,000 counts.
    EXPECT_EQ(at(start + sim::sec_to_cycles(1), TIM4->CNT), 32000u);

    // 65,536 × 2250 = 147,456,000 cycles, which at 72 MHz is 2.048 s.
    const cycles_t wrap = start + 65536 * COUNT;  // 2.048 s
    // These reads go in rising cycle order because each one moves the clock forward.
    EXPECT_EQ(at(wrap - 9, TIM4->SR) & TIM_SR_UIF, 0u);
    EXPECT_EQ(at(wrap - 5, NVIC->ISPR[0]) & (1u << TIM4_IRQn), 0u);
    EXPECT_EQ(at(wrap - 1, TIM4->CNT), 65535u);
    // At exactly 65,536 counts the counter rolls from 65535 to 0 and UIF sets.
    EXPECT_NE(at(wrap, TIM4->SR) & TIM_SR_UIF, 0u);
    EXPECT_EQ(at(wrap + COUNT, TIM4->CNT), 1u);
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM4_IRQn), 1u) << "UIF with UIE raises the request line";

    // Writing all ones except UIF clears only UIF, because SR flags are rc_w0.
    TIM4->SR = ~TIM_SR_UIF;  // rc_w0
    NVIC_ClearPendingIRQ(TIM4_IRQn);
    // The pending bit stays clear only because the flag feeding the line was cleared first.
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM4_IRQn), 0u) << "the line dropped with the flag";
}

TEST_F(Tim4Test, CompareMatchSetsCc1ifAtTheArmedCountAndNotBefore)
{
    // With PSC 2249, the match comes 1000 × 2250 = 2,250,000 cycles after `start`.
    TIM4->CCR1 = 1000;
    TIM4->DIER = TIM_DIER_CC1IE;
    EXPECT_EQ(at(start + 1000 * COUNT - 5, NVIC->ISPR[0]) & (1u << TIM4_IRQn), 0u);
    EXPECT_EQ(at(start + 1000 * COUNT - 1, TIM4->SR) & TIM_SR_CC1IF, 0u);
    EXPECT_NE(at(start + 1000 * COUNT, TIM4->SR) & TIM_SR_CC1IF, 0u);
    EXPECT_EQ(NVIC_GetPendingIRQ(TIM4_IRQn), 1u);

    // Only UIF has a 0 in this value, so CC1IF survives the write.
    TIM4->SR = ~TIM_SR_UIF;  // a 1 leaves a flag as it is
    EXPECT_NE(TIM4->SR & TIM_SR_CC1IF, 0u);
    TIM4->SR = ~TIM_SR_CC1IF;
    EXPECT_EQ(TIM4->SR & TIM_SR_CC1IF, 0u);

    // The next match is one full counter period later.
    EXPECT_EQ(at(start + (1000 + 65536) * COUNT - 1, TIM4->SR) & TIM_SR_CC1IF, 0u);
    // ARR is 0xFFFF, so the count returns to 1000 after 65,536 more counts: (1000 + 65536) × 2250
    // cycles.
    EXPECT_NE(at(start + (1000 + 65536) * COUNT, TIM4->SR) & TIM_SR_CC1IF, 0u);
}

TEST_F(Tim4Test, PrescalerTakesEffectAtTheNextUpdateEvent)
{
    // PSC is buffered: the new value waits for an update event, so counting goes on at 2250 cycles
    // a count.
    TIM4->PSC = 0;
    EXPECT_EQ(at(start + 300 * COUNT, TIM4->CNT), 300u) << "still the old prescaler";

    // UG loads PSC 0, clears the count and sets UIF. After it, the counter advances once a cycle.
    TIM4->EGR = TIM_EGR_UG;
    const cycles_t restart = mcu.clock.now();
    EXPECT_NE(TIM4->SR & TIM_SR_UIF, 0u) << "UG is an update event";
    EXPECT_EQ(at(restart + 1000, TIM4->CNT), 1000u) << "one count a cycle from the restart";
}

TEST_F(Tim4Test, AutoReloadWithoutPreloadWrapsAtOnceAndStoppingFreezesTheCount)
{
    // Without ARPE the new ARR acts at once, so the count wraps after 999 instead of 65535: UIF at
    // 1000 × 2250 cycles.
    TIM4->ARR = 999;
    EXPECT_EQ(at(start + 1000 * COUNT - 1, TIM4->SR) & TIM_SR_UIF, 0u);
    EXPECT_NE(at(start + 1000 * COUNT, TIM4->SR) & TIM_SR_UIF, 0u);

    // That is 1500 counts plus 100 cycles, so the count is 1500 − 1000 = 500, stopped partway
    // through a count.
    mcu.clock.advance_to(start + 1500 * COUNT + 100);
    TIM4->CR1 = 0;
    mcu.clock.advance_by(sim::sec_to_cycles(1));
    EXPECT_EQ(TIM4->CNT, 500u);
    // CNT is writable while stopped. The next five counts after CEN bring it from 10 to 15.
    TIM4->CNT = 10;
    TIM4->CR1 = TIM_CR1_CEN;
    mcu.clock.advance_by(5 * COUNT);
    EXPECT_EQ(TIM4->CNT, 15u);
}

// ---------------------------------------------------------------------------
// SysTick

struct SysTickCase {
    bool pll;           // 72 MHz HCLK, else the 8 MHz reset clock
    // Selects the SysTick clock: the mask picks HCLK, 0 picks HCLK/8.
    uint32_t clksource; // SysTick_CTRL_CLKSOURCE_Msk: HCLK, 0: HCLK/8
    uint32_t load;
    // Expected cycles from enable to the first wrap, in the simulator's cycles (72 per µs).
    cycles_t period;
};

TEST(SysTickTest, PeriodIsLoadPlusOneClocksOfHclkOrHclkOver8)
{
    // Each row gives 1 ms except the last, which gives 100 cycles. For example, 8 MHz HCLK/8 is 1
    // MHz, and LOAD 999 counts 1000 clocks; 72 MHz HCLK/8 is 9 MHz, and LOAD 8999 counts 9000
    // clocks.
    const SysTickCase cases[] = {
        {false, SysTick_CTRL_CLKSOURCE_Msk, 7999, sim::ms_to_cycles(1)},
        {false, 0, 999, sim::ms_to_cycles(1)},
        {true, SysTick_CTRL_CLKSOURCE_Msk, 71999, sim::ms_to_cycles(1)},
        {true, 0, 8999, sim::ms_to_cycles(1)},
        {true, SysTick_CTRL_CLKSOURCE_Msk, 99, 100},
    };
    for (const SysTickCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "pll " << c.pll << " clksource " << c.clksource << " load " << c.load);
        // Each case gets a fresh board, so a 72 MHz case does not carry over into the next 8 MHz
        // one.
        Bench bench;
        sim::Mcu& mcu = bench.mcu;
        if (c.pll) {
            clock_72mhz();
        }
        SysTick->LOAD = c.load;
        // The VAL write clears the count, so the first wrap needs a full LOAD + 1 clocks.
        SysTick->VAL = 0;
        SysTick->CTRL = c.clksource | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
        const cycles_t t0 = mcu.clock.now();

        EXPECT_EQ(read_at(mcu, t0 + c.period - 1, SysTick->CTRL) & SysTick_CTRL_COUNTFLAG_Msk, 0u);
        EXPECT_EQ(mcu.cpu.handler_runs(sim::EXC_SYSTICK), 0u);
        // COUNTFLAG sets exactly at the wrap, and with TICKINT the handler runs once at that
        // point.
        EXPECT_NE(read_at(mcu, t0 + c.period, SysTick->CTRL) & SysTick_CTRL_COUNTFLAG_Msk, 0u);
        EXPECT_EQ(mcu.cpu.handler_runs(sim::EXC_SYSTICK), 1u);
        // Reading CTRL clears COUNTFLAG, so the read at the period has already consumed it.
        EXPECT_EQ(SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk, 0u) << "cleared by the read before";

        // Ten periods from enable give ten wraps, which shows that later periods match the first.
        mcu.clock.advance_to(t0 + 10 * c.period);
        EXPECT_EQ(mcu.systick.wraps(), 10u);
    }
}

TEST_F(Board, SysTickValueCountsDownAndAnyWriteRestartsFromLoad)
{
    // SysTick on the 8 MHz reset HCLK ticks once every 72/8 = 9 cycles.
    SysTick->LOAD = 7999;  // 8 MHz: 9 cycles a count
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
    const cycles_t t0 = mcu.clock.now();
    // After 101 edges, the first edge reloads 0 to 7999 and the other 100 decrement it, giving
    // 7899.
    EXPECT_EQ(at(t0 + 9 * 101, SysTick->VAL), 7999u - 100u);

    // The value written does not matter; VAL becomes 0.
    SysTick->VAL = 1234;  // any value: clears the count
    // The counter clock runs on: the reload comes at its next edge, and
    // the count reaches 0 again LOAD edges later.
    const cycles_t last_edge = t0 + (mcu.clock.now() - t0) / 9 * 9;
    EXPECT_EQ(SysTick->VAL, 0u);
    // The next edge reloads to 7999, and 7999 more edges reach 0: 8000 edges × 9 = 72,000 cycles
    // after that last edge.
    EXPECT_EQ(at(last_edge + 9 * 8000 - 1, SysTick->CTRL) & SysTick_CTRL_COUNTFLAG_Msk, 0u);
    EXPECT_NE(at(last_edge + 9 * 8000, SysTick->CTRL) & SysTick_CTRL_COUNTFLAG_Msk, 0u);
}

// ---------------------------------------------------------------------------
// Bus clocks

TEST_F(Board, PeripheralsIgnoreWritesWhileTheirBusClockIsOff)
{
    struct Case {
        const char* name;
        reg32_t* enable;
        uint32_t bit;
        reg32_t* reg;
        uint32_t value;
    };
    // The values are arbitrary non-zero patterns for each register. The checks only compare what
    // reads back.
    const Case cases[] = {
        {"GPIOC", &RCC->AHBENR, RCC_AHBENR_IOPCEN, &GPIOC->OTYPER, 0x0F},
        {"GPIOF", &RCC->AHBENR, RCC_AHBENR_IOPFEN, &GPIOF->OTYPER, 0x0F},
        {"SYSCFG", &RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN, &SYSCFG->EXTICR[1], 0x21},
        {"TIM4", &RCC->APB1ENR, RCC_APB1ENR_TIM4EN, &TIM4->PSC, 2249},
        {"SPI1", &RCC->APB2ENR, RCC_APB2ENR_SPI1EN, &SPI1->CRCPR, 0x31},
        {"I2C1", &RCC->APB1ENR, RCC_APB1ENR_I2C1EN, &I2C1->TIMINGR, 0x10420F13},
        {"USART1", &RCC->APB2ENR, RCC_APB2ENR_USART1EN, &USART1->BRR, 625},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *c.reg = c.value;
        // With the bus clock off, the write above is dropped and the register reads as 0.
        EXPECT_EQ(uint32_t(*c.reg), 0u) << "clock off: reads 0, writes lost";
        *c.enable |= c.bit;
        *c.reg = c.value;
        EXPECT_EQ(uint32_t(*c.reg), c.value);
    }
}

// ---------------------------------------------------------------------------
// GPIO, SYSCFG, EXTI

class PinsTest : public Board {
protected:
    void SetUp() override
    {
        // GPIOA, GPIOB and SYSCFG are clocked here; without that, their registers would ignore the
        // writes below.
        RCC->AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPBEN;
        RCC->APB2ENR |= RCC_APB2ENR_SYSCFGEN;
        // Records one (pin, level) entry for each level change on port B.
        mcu.gpiob.on_change([this](int pin, bool level) { changes.emplace_back(pin, level); });
    }

    // MODER has two bits per pin. For example, mode(5, 1) = 1 << 10 puts pin 5 in output mode.
    static uint32_t mode(int pin, uint32_t mode) { return mode << (2 * pin); }

    std::vector<std::pair<int, bool>> changes;
};

TEST_F(PinsTest, OutputFollowsOdrBsrrAndBrrAndListenersSeeEveryChange)
{
    GPIOB->MODER = mode(5, 1);
    GPIOB->BSRR = 1u << 5;
    EXPECT_TRUE(mcu.gpiob.level(5));
    EXPECT_EQ(GPIOB->IDR & (1u << 5), 1u << 5);
    // Set and reset of the same pin in one BSRR write: the set half wins, and the pin stays high.
    GPIOB->BSRR = (1u << 5) | (1u << (16 + 5));  // both: set wins
    EXPECT_EQ(GPIOB->ODR, 1u << 5);
    GPIOB->BRR = 1u << 5;
    EXPECT_FALSE(mcu.gpiob.level(5));
    GPIOB->BSRR = 1u << (16 + 5);  // already low: no change
    GPIOB->ODR = 1u << 5;
    // Three entries, not five: the repeated set and the reset of an already low pin changed no
    // level.
    EXPECT_EQ(changes, (std::vector<std::pair<int, bool>>{{5, true}, {5, false}, {5, true}}));
}

TEST_F(PinsTest, InputLevelComesFromTheDriverElseThePullElseFloatsLow)
{
    struct Case {
        uint32_t pull;
        // −1 leaves the pin released; 0 or 1 is the level an outside driver forces.
        int drive;  // -1 not driven
        bool level;
        bool floating;
    };
    const Case cases[] = {
        {0, -1, false, true},
        {1, -1, true, false},
        {2, -1, false, false},
        {0, 1, true, false},
        {1, 0, false, false},
        {2, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pull " << c.pull << " drive " << c.drive);
        // Each case rewrites the mode, the pull and the drive state, so no state carries over from
        // the case before.
        GPIOB->MODER = 0;
        GPIOB->PUPDR = c.pull << (2 * 8);
        if (c.drive >= 0) {
            mcu.gpiob.drive(8, c.drive == 1);
        } else {
            mcu.gpiob.release(8);
        }
        EXPECT_EQ(mcu.gpiob.level(8), c.level);
        EXPECT_EQ((GPIOB->IDR >> 8) & 1u, c.level ? 1u : 0u);
        EXPECT_EQ(mcu.gpiob.floating(8), c.floating);
    }
}

TEST_F(PinsTest, OpenDrainOutputOnlyPullsLow)
{
    GPIOB->MODER = mode(7, 1);
    // OTYPER bit 7 makes pin 7 open-drain. A set in ODR releases the line instead of driving it
    // high.
    GPIOB->OTYPER = 1u << 7;
    GPIOB->PUPDR = 1u << (2 * 7);
    GPIOB->BSRR = 1u << 7;
    EXPECT_TRUE(mcu.gpiob.level(7)) << "released: the pull-up holds it high";
    mcu.gpiob.drive(7, false);
    EXPECT_FALSE(mcu.gpiob.level(7)) << "another device pulls it low";
    mcu.gpiob.release(7);
    GPIOB->BRR = 1u << 7;
    EXPECT_FALSE(mcu.gpiob.level(7));
    EXPECT_TRUE(mcu.gpiob.open_drain(7));
}

TEST_F(PinsTest, RisingEdgeOnTheRoutedPortPendsItsLineAndRaisesItsRequest)
{
    SYSCFG->EXTICR[0] = 1u << 12;  // line 3: port B
    EXTI->RTSR1 = 1u << 3;
    EXTI->IMR1 |= 1u << 3;
    EXPECT_EQ(mcu.syscfg.exti_port(3), 1);

    mcu.gpioa.drive(3, true);  // the same line on another port
    EXPECT_EQ(EXTI->PR1, 0u);
    mcu.gpiob.drive(3, true);
    EXPECT_EQ(EXTI->PR1, 1u << 3);
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI3_IRQn), 1u);

    // PR1 clears on writing 1. The NVIC pending bit is cleared separately after it.
    EXTI->PR1 = 1u << 3;  // rc_w1
    NVIC_ClearPendingIRQ(EXTI3_IRQn);
    mcu.gpiob.drive(3, false);  // falling: not selected
    EXPECT_EQ(EXTI->PR1, 0u);
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI3_IRQn), 0u);

    EXTI->IMR1 = EXTI->IMR1 | (1u << 0);
    EXTI->SWIER1 = 1u << 0;
    EXPECT_EQ(EXTI->PR1, 1u << 0) << "software request";
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI0_IRQn), 1u);
}

TEST_F(PinsTest, TwoLinesOfOneGroupShareTheRequestUntilBothAreCleared)
{
    // Lines 10 and 11 on port A (EXTICR3 reset value), both edges rising.
    EXTI->RTSR1 = (1u << 10) | (1u << 11);
    EXTI->IMR1 |= (1u << 10) | (1u << 11);
    mcu.gpioa.drive(10, true);
    mcu.gpioa.drive(11, true);
    EXPECT_EQ(EXTI->PR1, (1u << 10) | (1u << 11));
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI15_10_IRQn), 1u);

    EXTI->PR1 = 1u << 10;
    NVIC_ClearPendingIRQ(EXTI15_10_IRQn);
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI15_10_IRQn), 1u) << "line 11 still asks";
    EXTI->PR1 = 1u << 11;
    NVIC_ClearPendingIRQ(EXTI15_10_IRQn);
    EXPECT_EQ(NVIC_GetPendingIRQ(EXTI15_10_IRQn), 0u);
}

// ---------------------------------------------------------------------------
// SPI1

struct SpiLog : sim::SpiDevice {
    // Logs each byte the master shifts out and answers 0x5A, 0x5B, and so on; a uint8_t wraps
    // after 0xFF.
    uint8_t exchange(uint8_t out) override
    {
        got.push_back(out);
        return answer++;
    }
    std::vector<uint8_t> got;
    uint8_t answer = 0x5A;
};

void spi_master(uint32_t br, uint32_t cr2_extra)
{
    RCC->APB2ENR |= RCC_APB2ENR_SPI1EN;
    // DS = 7 selects 8-bit frames. `cr2_extra` lets a caller add FRXTH, which signals RXNE on one
    // byte instead of two.
    SPI1->CR2 = (7u << SPI_CR2_DS_Pos) | cr2_extra;
    // SSM with SSI holds the internal NSS high so the peripheral stays master. SPE is set in a
    // later write, after the configuration.
    SPI1->CR1 = SPI_CR1_MSTR | SPI_CR1_SSM | SPI_CR1_SSI | (br << SPI_CR1_BR_Pos);
    SPI1->CR1 |= SPI_CR1_SPE;
}

TEST(SpiTest, ByteExchangeTakesEightSpiClocksOfPclk2OverTheBaudDivider)
{
    struct Case {
        uint32_t br;
        cycles_t cycles;  // at PCLK2 = 72 MHz
    };
    // BR n divides PCLK2 by 2^(n+1). Eight bits then take 16, 64, 512 and 2048 cycles for BR 0, 2,
    // 5 and 7.
    const Case cases[] = {{0, 16}, {2, 64}, {5, 512}, {7, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "BR " << c.br);
        Bench bench;
        sim::Mcu& mcu = bench.mcu;
        clock_72mhz();
        test::route_bus_pins();
        SpiLog device;
        mcu.spi1.attach(&device);
        spi_master(c.br, SPI_CR2_FRXTH);

        // An 8-bit access queues a single frame.
        reg_write8(SPI1->DR, 0xA5);
        const cycles_t t0 = mcu.clock.now();
        EXPECT_NE(SPI1->SR & SPI_SR_BSY, 0u);
        // The early check needs room for the BSY read just above and its own bus access. The
        // shortest transfer skips it.
        if (c.cycles > 2 * sim::BUS_ACCESS_CYCLES) {
            EXPECT_EQ(read_at(mcu, t0 + c.cycles - 1, SPI1->SR) & SPI_SR_RXNE, 0u);
        }
        const uint32_t sr = read_at(mcu, t0 + c.cycles, SPI1->SR);
        EXPECT_NE(sr & SPI_SR_RXNE, 0u);
        EXPECT_EQ(sr & SPI_SR_BSY, 0u);
        // FRLVL reads 1, which means one byte waits in the receive FIFO.
        EXPECT_EQ(sr & SPI_SR_FRLVL, 1u << SPI_SR_FRLVL_Pos);
        EXPECT_EQ(reg_read8(SPI1->DR), 0x5A);
        // Reading DR emptied the FIFO, so RXNE has dropped.
        EXPECT_EQ(SPI1->SR & SPI_SR_RXNE, 0u);
        EXPECT_EQ(device.got, std::vector<uint8_t>{0xA5});
        EXPECT_EQ(mcu.spi1.bytes(), 1u);
    }
}

TEST(SpiTest, WithoutADeviceTheLineReadsHighAndRxneWaitsForTwoBytesWithoutFrxth)
{
    Bench bench;
    sim::Mcu& mcu = bench.mcu;
    // Without FRXTH, RXNE needs two bytes in the receive FIFO. With no device attached, each
    // received byte is 0xFF.
    spi_master(0, 0);
    reg_write8(SPI1->DR, 0x01);
    mcu.clock.advance_by(sim::us_to_cycles(100));
    EXPECT_EQ(SPI1->SR & SPI_SR_RXNE, 0u) << "one byte is below the 16-bit threshold";
    reg_write8(SPI1->DR, 0x02);
    mcu.clock.advance_by(sim::us_to_cycles(100));
    EXPECT_NE(SPI1->SR & SPI_SR_RXNE, 0u);
    // A 16-bit read returns both 0xFF bytes at once.
    EXPECT_EQ(SPI1->DR & 0xFFFFu, 0xFFFFu);
}

// ---------------------------------------------------------------------------
// I2C1: 8 MHz HSI kernel clock, PRESC 1, SCLL 19, SCLH 15: 72 kernel clocks
// a bit, 648 cycles.

struct I2cLog : sim::I2cDevice {
    bool start(bool read) override
    {
        starts.push_back(read);
        return true;
    }
    bool write(uint8_t byte) override
    {
        got.push_back(byte);
        // Acknowledges a write while the count of bytes received stays below `nack_at`. With
        // `nack_at` = 2, the second byte is the first one refused.
        return got.size() < nack_at;
    }
    // Answers reads with 0x11, 0x12, and so on.
    uint8_t read() override { return answer++; }
    void stop() override { ++stops; }

    std::vector<bool> starts;
    std::vector<uint8_t> got;
    std::size_t nack_at = 1000;  // the write that is not acknowledged
    uint8_t answer = 0x11;
    int stops = 0;
};

class I2cTest : public Board {
protected:
    static constexpr cycles_t BIT = 648;
    // SADD holds the 7-bit address in bits 7:1, so device 0x3C is written shifted left by one.
    static constexpr uint32_t SADD = 0x3Cu << 1;

    void SetUp() override
    {
        // No 72 MHz set-up is needed: I2C1 runs from the 8 MHz HSI, which gives the header's 648
        // cycles per bit.
        test::route_bus_pins();
        RCC->APB1ENR |= RCC_APB1ENR_I2C1EN;
        // SCLL sits in the low bits, so 19 goes in unshifted.
        I2C1->TIMINGR = (1u << I2C_TIMINGR_PRESC_Pos) | (15u << I2C_TIMINGR_SCLH_Pos) | 19u;
        I2C1->CR1 = I2C_CR1_PE;
    }

    // Waits for ISR bits through reads, as the library does.
    bool wait_isr(uint32_t bits)
    {
        // The limit is in simulated time, and each ISR read moves the clock on. A stuck flag
        // returns false after 10 ms instead of running to the Bench's stop.
        const cycles_t limit = mcu.clock.now() + sim::ms_to_cycles(10);
        while ((I2C1->ISR & bits) == 0) {
            if (mcu.clock.now() > limit) {
                return false;
            }
        }
        return true;
    }

    void write_bytes(const std::vector<uint8_t>& bytes)
    {
        // NBYTES is the full count, and AUTOEND makes the peripheral send STOP on its own after
        // the last byte.
        I2C1->CR2 = SADD | (uint32_t(bytes.size()) << I2C_CR2_NBYTES_Pos) | I2C_CR2_AUTOEND | I2C_CR2_START;
        for (uint8_t byte : bytes) {
            // Each byte waits for TXIS. On a NACK or a timeout, no further byte is written.
            if (!wait_isr(I2C_ISR_TXIS | I2C_ISR_NACKF) || (I2C1->ISR & I2C_ISR_NACKF) != 0) {
                return;
            }
            I2C1->TXDR = byte;
        }
    }

    I2cLog device;
};

TEST_F(I2cTest, NobodyAtTheAddressGivesNackThenAnAutomaticStop)
{
    // Only 0x3D answers, so the address 0x3C goes unacknowledged.
    mcu.i2c1.attach(0x3D, &device);  // someone else on the bus
    I2C1->CR2 = SADD | I2C_CR2_AUTOEND | I2C_CR2_START;  // NBYTES 0: a probe
    const cycles_t t0 = mcu.clock.now();
    EXPECT_NE(I2C1->ISR & I2C_ISR_BUSY, 0u);
    EXPECT_EQ(at(t0 + 10 * BIT - 1, I2C1->ISR) & I2C_ISR_NACKF, 0u);
    // NACKF sets after 10 bits: START plus eight address bits plus the acknowledge slot.
    EXPECT_NE(at(t0 + 10 * BIT, I2C1->ISR) & I2C_ISR_NACKF, 0u);
    // AUTOEND then sends STOP one bit later, at 11 bits, and the bus is released.
    const uint32_t isr = at(t0 + 11 * BIT, I2C1->ISR);
    EXPECT_NE(isr & I2C_ISR_STOPF, 0u);
    EXPECT_EQ(isr & I2C_ISR_BUSY, 0u);
    EXPECT_TRUE(device.starts.empty());

    // ICR clears each flag whose bit is written as 1.
    I2C1->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
    EXPECT_EQ(I2C1->ISR & (I2C_ISR_NACKF | I2C_ISR_STOPF), 0u);
}

TEST_F(I2cTest, WriteTransactionReachesTheDeviceByteByByte)
{
    mcu.i2c1.attach(0x3C, &device);
    const cycles_t t0 = mcu.clock.now();
    write_bytes({0x00, 0xAE, 0xAF});
    ASSERT_TRUE(wait_isr(I2C_ISR_STOPF));
    // 1 START + 9 address bits + 3 × 9 data bits + 1 STOP = 38 bits, which is 24,624 cycles. The
    // polling reads can overshoot, hence ≥.
    EXPECT_GE(mcu.clock.now(), t0 + (1 + 9 + 3 * 9 + 1) * BIT);
    EXPECT_EQ(I2C1->ISR & (I2C_ISR_NACKF | I2C_ISR_BUSY), 0u);
    EXPECT_EQ(device.starts, std::vector<bool>{false});
    EXPECT_EQ(device.got, (std::vector<uint8_t>{0x00, 0xAE, 0xAF}));
    EXPECT_EQ(device.stops, 1);
}

TEST_F(I2cTest, DataByteNotAcknowledgedEndsTheTransfer)
{
    mcu.i2c1.attach(0x3C, &device);
    device.nack_at = 2;
    // The device refuses 0x01, so 0x02 and 0x03 are never sent, and AUTOEND still closes with a
    // STOP.
    write_bytes({0x40, 0x01, 0x02, 0x03});
    ASSERT_TRUE(wait_isr(I2C_ISR_STOPF));
    EXPECT_NE(I2C1->ISR & I2C_ISR_NACKF, 0u);
    EXPECT_EQ(device.got, (std::vector<uint8_t>{0x40, 0x01}));
    EXPECT_EQ(device.stops, 1);
}

TEST_F(I2cTest, ReadWithoutAutoendCompletesAndWaitsForSoftwareStop)
{
    mcu.i2c1.attach(0x3C, &device);
    // No AUTOEND: after two bytes the peripheral sets TC and holds the bus instead of sending
    // STOP.
    I2C1->CR2 = SADD | I2C_CR2_RD_WRN | (2u << I2C_CR2_NBYTES_Pos) | I2C_CR2_START;
    std::vector<uint8_t> got;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(wait_isr(I2C_ISR_RXNE));
        got.push_back(uint8_t(I2C1->RXDR));
    }
    ASSERT_TRUE(wait_isr(I2C_ISR_TC));
    EXPECT_EQ(I2C1->ISR & I2C_ISR_STOPF, 0u);
    EXPECT_EQ(device.stops, 0);
    // A read-modify-write, so the address, NBYTES and direction stay as set when STOP is added.
    I2C1->CR2 = I2C1->CR2 | I2C_CR2_STOP;
    ASSERT_TRUE(wait_isr(I2C_ISR_STOPF));
    EXPECT_EQ(got, (std::vector<uint8_t>{0x11, 0x12}));
    EXPECT_EQ(device.starts, std::vector<bool>{true});
    EXPECT_EQ(device.stops, 1);
}

// ---------------------------------------------------------------------------
// USART1

TEST_F(Board, UsartSendsEachByteInTenBitTimesToTheFarEnd)
{
    clock_72mhz();
    test::route_bus_pins();
    // Watches the board's USART1 output and reports each byte it receives, with its cycle.
    sim::ConsoleReceiver console{mcu};
    std::vector<std::pair<uint8_t, cycles_t>> sunk;
    console.on_byte([&](uint8_t byte, cycles_t at) { sunk.emplace_back(byte, at); });
    RCC->APB2ENR |= RCC_APB2ENR_USART1EN;
    // 72,000,000 / 625 = 115,200 baud, which is 625 cycles a bit.
    USART1->BRR = 625;  // 115200 baud from 72 MHz
    USART1->CR1 = USART_CR1_UE | USART_CR1_TE;
    // TEACK is already set right after TE is enabled.
    EXPECT_NE(USART1->ISR & USART_ISR_TEACK, 0u);

    const std::string text = "Hi!";
    cycles_t t0 = 0;
    for (char c : text) {
        while ((USART1->ISR & USART_ISR_TXE) == 0) {
        }
        USART1->TDR = uint8_t(c);
        if (t0 == 0) {
            // The clock has moved during the set-up waits, so 0 works here as "not yet taken".
            // `t0` is the moment the first byte is written.
            t0 = mcu.clock.now();
        }
    }
    // A frame is 10 bits (start, 8 data bits, stop) × 625 = 6250 cycles.
    constexpr cycles_t FRAME = 6250;
    EXPECT_EQ(at(t0 + 3 * FRAME - 1, USART1->ISR) & USART_ISR_TC, 0u);
    EXPECT_NE(at(t0 + 3 * FRAME, USART1->ISR) & USART_ISR_TC, 0u);
    // The bytes arrive back to back, each at the end of its frame, because the next byte is
    // written while the one before is still shifting.
    EXPECT_EQ(sunk, (std::vector<std::pair<uint8_t, cycles_t>>{
                        {'H', t0 + FRAME}, {'i', t0 + 2 * FRAME}, {'!', t0 + 3 * FRAME}}));
    EXPECT_EQ(mcu.usart1.transmitted(), text);
    EXPECT_EQ(console.text(), text);
    EXPECT_EQ(console.framing_errors(), 0u);
}

} // namespace
