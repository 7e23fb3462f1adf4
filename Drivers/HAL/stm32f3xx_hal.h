// The peripheral library: include this one header. It brings the board's
// library settings, the shared types, every module, and the library core:
// start-up (HAL_Init) and the millisecond tick that measures every timeout.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_conf.h"
#include "stm32f3xx_hal_def.h"

#include "stm32f3xx_hal_cortex.h"
#include "stm32f3xx_hal_flash.h"
#include "stm32f3xx_hal_gpio.h"
#include "stm32f3xx_hal_i2c.h"
#include "stm32f3xx_hal_i2c_ex.h"
#include "stm32f3xx_hal_rcc.h"
#include "stm32f3xx_hal_rcc_ex.h"
#include "stm32f3xx_hal_spi.h"
#include "stm32f3xx_hal_tim.h"
#include "stm32f3xx_hal_tim_ex.h"
#include "stm32f3xx_hal_uart.h"

// Milliseconds since HAL_Init, advanced by the SysTick interrupt.
extern volatile uint32_t uwTick;
// Priority the tick interrupt was given (16, out of range, before HAL_Init).
extern uint32_t uwTickPrio;

// Flash prefetch (when PREFETCH_ENABLE), 4 bits of pre-emption priority,
// the 1 kHz tick at TICK_INT_PRIORITY, then HAL_MspInit.
HAL_StatusTypeDef HAL_Init();
// Board hook run by HAL_Init: clocks and pins shared by all peripherals.
void HAL_MspInit();

// SysTick at 1 kHz from SystemCoreClock, its interrupt at `TickPriority`.
// Called again whenever the system clock changes.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
// Interrupt context: the SysTick handler calls it once a millisecond.
void HAL_IncTick();
uint32_t HAL_GetTick();
uint32_t HAL_GetTickPrio();
// Waits at least `Delay` ms, sleeping between ticks; needs the tick running
// and interrupts unmasked.
void HAL_Delay(uint32_t Delay);
// Stop and restart the tick interrupt (the counter keeps running).
void HAL_SuspendTick();
void HAL_ResumeTick();

// True once `timeout` ms have passed since `tickstart` (HAL_GetTick). A
// timeout of HAL_MAX_DELAY never passes; 0 has passed at once.
inline bool HAL_TimeoutElapsed(uint32_t tickstart, uint32_t timeout)
{
    if (timeout == HAL_MAX_DELAY) {
        return false;
    }
    return timeout == 0u || HAL_GetTick() - tickstart > timeout;
}

// Waits until the `mask` bits of `reg` read `want`; HAL_TIMEOUT once
// `timeout` ms have passed since `tickstart`.
inline HAL_StatusTypeDef HAL_WaitForBits(reg32_t& reg, uint32_t mask, uint32_t want, uint32_t tickstart,
                                         uint32_t timeout)
{
    while ((uint32_t(reg) & mask) != want) {
        if (HAL_TimeoutElapsed(tickstart, timeout)) {
            // An interrupt may have held this loop past the deadline after
            // the bits came right: look once more before giving up.
            return (uint32_t(reg) & mask) == want ? HAL_OK : HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}
