// Flash access settings: wait states and the prefetch buffer. (Programming
// the flash is not part of this library.)
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

// Wait states: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz.
inline constexpr uint32_t FLASH_LATENCY_0 = 0x0u;
inline constexpr uint32_t FLASH_LATENCY_1 = 0x1u;
inline constexpr uint32_t FLASH_LATENCY_2 = 0x2u;

#define __HAL_FLASH_SET_LATENCY(latency) HAL_ModifyReg(FLASH->ACR, FLASH_ACR_LATENCY_Msk, (latency))
#define __HAL_FLASH_GET_LATENCY() (uint32_t(FLASH->ACR) & FLASH_ACR_LATENCY_Msk)
#define __HAL_FLASH_PREFETCH_BUFFER_ENABLE() \
    do {                                     \
        FLASH->ACR |= FLASH_ACR_PRFTBE;      \
    } while (0)
#define __HAL_FLASH_PREFETCH_BUFFER_DISABLE() \
    do {                                      \
        FLASH->ACR &= ~FLASH_ACR_PRFTBE;      \
    } while (0)
