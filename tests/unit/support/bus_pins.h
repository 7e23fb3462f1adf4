// The pads of the board's buses in their alternate functions, written
// register by register as the board's set-up leaves them, for tests of the
// bus models and the library that do not run the board's own set-up:
// PA5-PA7 SPI1 (AF5), PB6/PB7 I2C1 (AF4, open drain), PA9 USART1 TX (AF7).
// The models pass no signal through a pad set otherwise.
#pragma once

#include <cstdint>

#include "stm32f303xc.h"

namespace test {

// Pin `pin` of `port` in alternate function `af`.
inline void route_pin(GPIO_TypeDef* port, uint32_t pin, uint32_t af)
{
    const uint32_t shift = (pin % 8) * 4;
    port->AFR[pin / 8] = (uint32_t(port->AFR[pin / 8]) & ~(0xFu << shift)) | (af << shift);
    port->MODER = (uint32_t(port->MODER) & ~(3u << (2 * pin))) | (2u << (2 * pin));
}

inline void route_bus_pins()
{
    RCC->AHBENR |= RCC_AHBENR_IOPAEN | RCC_AHBENR_IOPBEN;
    for (uint32_t pin : {5u, 6u, 7u}) {
        route_pin(GPIOA, pin, 5);
    }
    GPIOB->OTYPER |= (1u << 6) | (1u << 7);
    route_pin(GPIOB, 6, 4);
    route_pin(GPIOB, 7, 4);
    route_pin(GPIOA, 9, 7);
}

} // namespace test
