// General-purpose I/O: pin modes, pulls, speeds, alternate functions, pin
// levels, and the external interrupt lines that pins drive (EXTI, routed
// through SYSCFG).
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct GPIO_InitTypeDef {
    uint32_t Pin;        // GPIO_PIN_* mask: every pin set here gets the settings below
    uint32_t Mode;       // GPIO_MODE_*
    uint32_t Pull;       // GPIO_NOPULL, GPIO_PULLUP, GPIO_PULLDOWN
    uint32_t Speed;      // GPIO_SPEED_FREQ_*
    uint32_t Alternate;  // GPIO_AFn_*: alternate function, for the AF modes
};

enum GPIO_PinState : uint32_t {
    GPIO_PIN_RESET = 0u,
    GPIO_PIN_SET = 1u,
};

inline constexpr uint16_t GPIO_PIN_0 = 0x0001u;
inline constexpr uint16_t GPIO_PIN_1 = 0x0002u;
inline constexpr uint16_t GPIO_PIN_2 = 0x0004u;
inline constexpr uint16_t GPIO_PIN_3 = 0x0008u;
inline constexpr uint16_t GPIO_PIN_4 = 0x0010u;
inline constexpr uint16_t GPIO_PIN_5 = 0x0020u;
inline constexpr uint16_t GPIO_PIN_6 = 0x0040u;
inline constexpr uint16_t GPIO_PIN_7 = 0x0080u;
inline constexpr uint16_t GPIO_PIN_8 = 0x0100u;
inline constexpr uint16_t GPIO_PIN_9 = 0x0200u;
inline constexpr uint16_t GPIO_PIN_10 = 0x0400u;
inline constexpr uint16_t GPIO_PIN_11 = 0x0800u;
inline constexpr uint16_t GPIO_PIN_12 = 0x1000u;
inline constexpr uint16_t GPIO_PIN_13 = 0x2000u;
inline constexpr uint16_t GPIO_PIN_14 = 0x4000u;
inline constexpr uint16_t GPIO_PIN_15 = 0x8000u;
inline constexpr uint16_t GPIO_PIN_All = 0xFFFFu;

// A mode packs what HAL_GPIO_Init does with the pin: the MODER value
// (bits 1:0), open drain (bit 4), and for the external interrupt modes the
// EXTI request kinds (bits 17:16) and edges (bits 21:20).
inline constexpr uint32_t GPIO_MODE_MODER = 0x3u;
inline constexpr uint32_t GPIO_MODE_OPEN_DRAIN = 0x10u;
inline constexpr uint32_t GPIO_MODE_EXTI_IT = 0x10000u;
inline constexpr uint32_t GPIO_MODE_EXTI_EVT = 0x20000u;
inline constexpr uint32_t GPIO_MODE_EXTI_RISING = 0x100000u;
inline constexpr uint32_t GPIO_MODE_EXTI_FALLING = 0x200000u;
inline constexpr uint32_t GPIO_MODE_EXTI = 0x10000000u;

inline constexpr uint32_t GPIO_MODE_INPUT = 0x0u;
inline constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x1u;
inline constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x1u | GPIO_MODE_OPEN_DRAIN;
inline constexpr uint32_t GPIO_MODE_AF_PP = 0x2u;
inline constexpr uint32_t GPIO_MODE_AF_OD = 0x2u | GPIO_MODE_OPEN_DRAIN;
inline constexpr uint32_t GPIO_MODE_ANALOG = 0x3u;
inline constexpr uint32_t GPIO_MODE_IT_RISING = GPIO_MODE_EXTI | GPIO_MODE_EXTI_IT | GPIO_MODE_EXTI_RISING;
inline constexpr uint32_t GPIO_MODE_IT_FALLING = GPIO_MODE_EXTI | GPIO_MODE_EXTI_IT | GPIO_MODE_EXTI_FALLING;
inline constexpr uint32_t GPIO_MODE_IT_RISING_FALLING =
    GPIO_MODE_EXTI | GPIO_MODE_EXTI_IT | GPIO_MODE_EXTI_RISING | GPIO_MODE_EXTI_FALLING;
inline constexpr uint32_t GPIO_MODE_EVT_RISING = GPIO_MODE_EXTI | GPIO_MODE_EXTI_EVT | GPIO_MODE_EXTI_RISING;
inline constexpr uint32_t GPIO_MODE_EVT_FALLING = GPIO_MODE_EXTI | GPIO_MODE_EXTI_EVT | GPIO_MODE_EXTI_FALLING;
inline constexpr uint32_t GPIO_MODE_EVT_RISING_FALLING =
    GPIO_MODE_EXTI | GPIO_MODE_EXTI_EVT | GPIO_MODE_EXTI_RISING | GPIO_MODE_EXTI_FALLING;

// PUPDR values.
inline constexpr uint32_t GPIO_NOPULL = 0x0u;
inline constexpr uint32_t GPIO_PULLUP = 0x1u;
inline constexpr uint32_t GPIO_PULLDOWN = 0x2u;

// OSPEEDR values.
inline constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0x0u;
inline constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 0x1u;
inline constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 0x3u;

// Alternate functions of the pins this board uses.
inline constexpr uint32_t GPIO_AF4_I2C1 = 0x4u;
inline constexpr uint32_t GPIO_AF5_SPI1 = 0x5u;
inline constexpr uint32_t GPIO_AF7_USART1 = 0x7u;

void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
// Pins back to their reset state (input, no pull); their EXTI lines off.
void HAL_GPIO_DeInit(GPIO_TypeDef* GPIOx, uint32_t GPIO_Pin);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// Drives the pins high for any state but GPIO_PIN_RESET.
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

// Interrupt context: if the EXTI line of `GPIO_Pin` is pending, clears it
// and calls HAL_GPIO_EXTI_Callback.
void HAL_GPIO_EXTI_IRQHandler(uint16_t GPIO_Pin);
// Interrupt context. The default does nothing; the board overrides it.
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin);
