// The board as main sets it up before os_init: clocks, pins, TIM4 counting
// with its overflow interrupt, SPI1 enabled, the board port initialised.
// The vector table holds the board's own SysTick and TIM4 handlers; a test
// may add one of its own for the EXTI3 vector to play an interrupt source.
// A test fails when the firmware broke a rule of the simulated chips.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "board_bringup.h"
#include "irq_line.h"

namespace test {

class BoardFixture : public ::testing::Test {
protected:
    explicit BoardFixture(bool systick = true)
    {
        bring_up_board(mcu, vectors_);
        if (!systick) {
            // Long runs without the 1 kHz tick: nothing here needs it.
            SysTick->CTRL = 0;
        }
        hal_init();
    }

    ~BoardFixture() override
    {
        EXPECT_TRUE(mcu.violations.empty()) << "the simulated chips saw rule violations:\n"
                                            << mcu.violations.listing();
    }

    void set_handler(IRQn_Type irq, sim::Vector handler)
    {
        vectors_[sim::EXC_IRQ0 + irq] = handler;
        NVIC_EnableIRQ(irq);
    }

    // The TIM4 counter as the chip has it now, without a bus access.
    uint16_t counter() { return static_cast<uint16_t>(uint32_t(TIM4->CNT)); }

    sim::Mcu mcu;

private:
    VectorTable vectors_{};
};

} // namespace test
