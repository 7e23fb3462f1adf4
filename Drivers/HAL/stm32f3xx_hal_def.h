// Types and helpers shared by every module of the peripheral library: the
// status code, the handle lock and the "wait forever" timeout.
#pragma once

#include <cstdint>

#include "core_cm4.h"
#include "stm32f303xc.h"
#include "stm32f3xx_hal_conf.h"

enum HAL_StatusTypeDef : uint32_t {
    HAL_OK = 0x00u,
    HAL_ERROR = 0x01u,
    HAL_BUSY = 0x02u,
    HAL_TIMEOUT = 0x03u,
};

enum HAL_LockTypeDef : uint32_t {
    HAL_UNLOCKED = 0x00u,
    HAL_LOCKED = 0x01u,
};

// A timeout of this many milliseconds never expires.
inline constexpr uint32_t HAL_MAX_DELAY = 0xFFFFFFFFu;

// A handle is locked for the length of one operation; a second caller
// meanwhile gets HAL_BUSY. Both macros sit inside functions returning
// HAL_StatusTypeDef.
#define __HAL_LOCK(handle)                  \
    do {                                    \
        if ((handle)->Lock == HAL_LOCKED) { \
            return HAL_BUSY;                \
        }                                   \
        (handle)->Lock = HAL_LOCKED;        \
    } while (0)

#define __HAL_UNLOCK(handle)           \
    do {                               \
        (handle)->Lock = HAL_UNLOCKED; \
    } while (0)

#define UNUSED(x) static_cast<void>(x)

// Clears the `clear` bits and sets the `set` bits of a register in one write.
inline void HAL_ModifyReg(reg32_t& reg, uint32_t clear, uint32_t set)
{
    reg = (uint32_t(reg) & ~clear) | set;
}
