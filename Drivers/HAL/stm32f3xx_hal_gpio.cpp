// General-purpose I/O. Each pin is set up field by field, the mode last,
// so a pin never runs in its new mode with the old speed, type or
// alternate function. EXTI line n serves pin n of one port, chosen in
// SYSCFG_EXTICR.
#include "stm32f3xx_hal.h"

namespace {

constexpr uint32_t PIN_COUNT = 16;

// SYSCFG_EXTICR code of a port: 0 A, 1 B, 2 C, 5 F; -1 for no port of ours.
int port_code(const GPIO_TypeDef* port)
{
    if (port == GPIOA) {
        return 0;
    }
    if (port == GPIOB) {
        return 1;
    }
    if (port == GPIOC) {
        return 2;
    }
    if (port == GPIOF) {
        return 5;
    }
    return -1;
}

bool is_mode(uint32_t mode)
{
    switch (mode) {
    case GPIO_MODE_INPUT:
    case GPIO_MODE_OUTPUT_PP:
    case GPIO_MODE_OUTPUT_OD:
    case GPIO_MODE_AF_PP:
    case GPIO_MODE_AF_OD:
    case GPIO_MODE_ANALOG:
    case GPIO_MODE_IT_RISING:
    case GPIO_MODE_IT_FALLING:
    case GPIO_MODE_IT_RISING_FALLING:
    case GPIO_MODE_EVT_RISING:
    case GPIO_MODE_EVT_FALLING:
    case GPIO_MODE_EVT_RISING_FALLING:
        return true;
    default:
        return false;
    }
}

bool is_speed(uint32_t speed)
{
    return speed == GPIO_SPEED_FREQ_LOW || speed == GPIO_SPEED_FREQ_MEDIUM || speed == GPIO_SPEED_FREQ_HIGH;
}

// Sets the `width`-bit field of pin `pin` (fields packed from bit 0).
void set_pin_field(reg32_t& reg, uint32_t pin, uint32_t width, uint32_t value)
{
    const uint32_t shift = pin * width;
    const uint32_t mask = ((1u << width) - 1u) << shift;
    HAL_ModifyReg(reg, mask, (value << shift) & mask);
}

void set_alternate(GPIO_TypeDef* port, uint32_t pin, uint32_t af)
{
    // AFR[0] holds pins 0-7, AFR[1] pins 8-15, four bits a pin.
    set_pin_field(port->AFR[pin >> 3], pin & 7u, 4, af);
}

void set_exti_route(uint32_t line, int code)
{
    // EXTICR[k] routes lines 4k to 4k+3, four bits a line.
    set_pin_field(SYSCFG->EXTICR[line >> 2], line & 3u, 4, uint32_t(code));
}

uint32_t exti_route(uint32_t line)
{
    const uint32_t shift = (line & 3u) * 4u;
    return (uint32_t(SYSCFG->EXTICR[line >> 2]) >> shift) & SYSCFG_EXTICR1_EXTI0_Msk;
}

void set_bit_if(reg32_t& reg, uint32_t bit, bool on)
{
    if (on) {
        reg |= bit;
    } else {
        reg &= ~bit;
    }
}

void config_exti(GPIO_TypeDef* port, uint32_t pin, uint32_t mode)
{
    // SYSCFG holds the routing; its clock may not be on yet.
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    set_exti_route(pin, port_code(port));
    const uint32_t bit = 1u << pin;
    set_bit_if(EXTI->RTSR1, bit, (mode & GPIO_MODE_EXTI_RISING) != 0u);
    set_bit_if(EXTI->FTSR1, bit, (mode & GPIO_MODE_EXTI_FALLING) != 0u);
    set_bit_if(EXTI->EMR1, bit, (mode & GPIO_MODE_EXTI_EVT) != 0u);
    set_bit_if(EXTI->IMR1, bit, (mode & GPIO_MODE_EXTI_IT) != 0u);
}

void config_pin(GPIO_TypeDef* port, uint32_t pin, const GPIO_InitTypeDef& init)
{
    const uint32_t moder = init.Mode & GPIO_MODE_MODER;
    if (moder == GPIO_MODE_OUTPUT_PP || moder == GPIO_MODE_AF_PP) {
        assert_param(is_speed(init.Speed));
        set_pin_field(port->OSPEEDR, pin, 2, init.Speed);
        set_pin_field(port->OTYPER, pin, 1, (init.Mode & GPIO_MODE_OPEN_DRAIN) != 0u ? 1u : 0u);
    }
    if (moder != GPIO_MODE_ANALOG) {
        assert_param(init.Pull <= GPIO_PULLDOWN);
        set_pin_field(port->PUPDR, pin, 2, init.Pull);
    }
    if (moder == GPIO_MODE_AF_PP) {
        assert_param(init.Alternate <= 0xFu);
        set_alternate(port, pin, init.Alternate);
    }
    set_pin_field(port->MODER, pin, 2, moder);
    if ((init.Mode & GPIO_MODE_EXTI) != 0u) {
        config_exti(port, pin, init.Mode);
    }
}

// Turns off the EXTI line of `pin` if it is routed to `port`.
void release_exti(GPIO_TypeDef* port, uint32_t pin)
{
    if (exti_route(pin) != uint32_t(port_code(port))) {
        return;
    }
    const uint32_t bit = 1u << pin;
    EXTI->IMR1 &= ~bit;
    EXTI->EMR1 &= ~bit;
    EXTI->RTSR1 &= ~bit;
    EXTI->FTSR1 &= ~bit;
    set_exti_route(pin, 0);
}

} // namespace

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init)
{
    assert_param(port_code(GPIOx) >= 0);
    assert_param(GPIO_Init != nullptr);
    if (GPIO_Init == nullptr) {
        return;
    }
    assert_param(GPIO_Init->Pin != 0u && GPIO_Init->Pin <= GPIO_PIN_All);
    assert_param(is_mode(GPIO_Init->Mode));
    for (uint32_t pin = 0; pin < PIN_COUNT; ++pin) {
        if ((GPIO_Init->Pin & (1u << pin)) != 0u) {
            config_pin(GPIOx, pin, *GPIO_Init);
        }
    }
}

void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin)
{
    assert_param(port_code(GPIOx) >= 0);
    assert_param(GPIO_Pin != 0u && GPIO_Pin <= GPIO_PIN_All);
    for (uint32_t pin = 0; pin < PIN_COUNT; ++pin) {
        if ((GPIO_Pin & (1u << pin)) == 0u) {
            continue;
        }
        release_exti(GPIOx, pin);
        set_pin_field(GPIOx->MODER, pin, 2, GPIO_MODE_INPUT);
        set_alternate(GPIOx, pin, 0u);
        set_pin_field(GPIOx->OSPEEDR, pin, 2, GPIO_SPEED_FREQ_LOW);
        set_pin_field(GPIOx->OTYPER, pin, 1, 0u);
        set_pin_field(GPIOx->PUPDR, pin, 2, GPIO_NOPULL);
    }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    assert_param(GPIO_Pin != 0u);
    return (uint32_t(GPIOx->IDR) & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState)
{
    assert_param(GPIO_Pin != 0u);
    assert_param(PinState == GPIO_PIN_RESET || PinState == GPIO_PIN_SET);
    // BSRR and BRR change only the named pins, with no read-modify-write
    // an interrupt could cut in two.
    if (PinState != GPIO_PIN_RESET) {
        GPIOx->BSRR = GPIO_Pin;
    } else {
        GPIOx->BRR = GPIO_Pin;
    }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin)
{
    assert_param(GPIO_Pin != 0u);
    const uint32_t odr = GPIOx->ODR;
    // Pins now high get a reset (upper half), pins now low a set.
    GPIOx->BSRR = ((odr & GPIO_Pin) << 16) | (~odr & GPIO_Pin);
}

void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin)
{
    if ((uint32_t(EXTI->PR1) & GPIO_Pin) != 0u) {
        // Pending bits clear when written with 1; the others stay as they are.
        EXTI->PR1 = GPIO_Pin;
        HAL_GPIO_EXTI_Callback(GPIO_Pin);
    }
}

__attribute__((weak)) void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin)
{
    UNUSED(GPIO_Pin);
}
