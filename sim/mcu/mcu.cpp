/*
 * Builds the board: every model is constructed with a reference to this Mcu, the memory-mapped
 * ones are attached to the bus at their base addresses, and the board then becomes the one
 * current() returns until it is destroyed.
 */
#include "mcu.h"

#include <stdexcept>

#include "stm32f303xc.h"

namespace sim {

namespace {

// The board current() returns; each Mcu saves the one before it and puts it back when destroyed,
// so boards must end in reverse order of creation.
Mcu* g_current = nullptr;

// Every peripheral block on the APB and AHB buses spans 1 KiB.
constexpr uint32_t BLOCK = 0x400;

} // namespace

Mcu::Mcu()
    : violations(clock),
      cpu(*this),
      bus(*this),
      rcc(*this),
      flash(*this),
      syscfg(*this),
      exti(*this),
      gpioa(*this, 0),
      gpiob(*this, 1),
      gpioc(*this, 2),
      gpiof(*this, 5),
      systick(*this),
      nvic(*this),
      scb(*this),
      tim4(*this),
      spi1(*this),
      i2c1(*this),
      usart1(*this),
      previous_(g_current)
{
    bus.attach(RCC_BASE, BLOCK, rcc);
    bus.attach(FLASH_R_BASE, BLOCK, flash);
    bus.attach(SYSCFG_BASE, BLOCK, syscfg);
    bus.attach(EXTI_BASE, BLOCK, exti);
    bus.attach(GPIOA_BASE, BLOCK, gpioa);
    bus.attach(GPIOB_BASE, BLOCK, gpiob);
    bus.attach(GPIOC_BASE, BLOCK, gpioc);
    bus.attach(GPIOF_BASE, BLOCK, gpiof);
    bus.attach(TIM4_BASE, BLOCK, tim4);
    bus.attach(SPI1_BASE, BLOCK, spi1);
    bus.attach(I2C1_BASE, BLOCK, i2c1);
    bus.attach(USART1_BASE, BLOCK, usart1);
    bus.attach(SysTick_BASE, 0x10, systick);
    bus.attach(NVIC_BASE, 0x400, nvic);
    bus.attach(SCB_BASE, 0x90, scb);
    // Set only after every model exists and is attached.
    g_current = this;
}

Mcu::~Mcu()
{
    g_current = previous_;
}

Mcu& Mcu::current()
{
    if (g_current == nullptr) {
        throw std::logic_error("firmware touched the chip with no simulated board in place");
    }
    return *g_current;
}

GpioPort* Mcu::port(int index)
{
    switch (index) {
    case 0:
        return &gpioa;
    case 1:
        return &gpiob;
    case 2:
        return &gpioc;
    case 5:
        return &gpiof;
    default:
        // Indices 3 and 4 and any other value give nullptr.
        return nullptr;
    }
}

} // namespace sim
