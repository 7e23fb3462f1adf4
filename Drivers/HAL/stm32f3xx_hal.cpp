// Library core: start-up and the millisecond tick.
#include "stm32f3xx_hal.h"

#include "system_stm32f3xx.h"

volatile uint32_t uwTick = 0;
uint32_t uwTickPrio = 1u << NVIC_PRIO_BITS;

HAL_StatusTypeDef HAL_Init()
{
    if (PREFETCH_ENABLE) {
        __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
    }
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    // The tick is needed by every timeout that follows; without it the
    // library cannot run, so the failure is returned before the board hook.
    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit() {}

__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority)
{
    if (TickPriority >= (1u << NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    if (HAL_SYSTICK_Config(SystemCoreClock / 1000u) != 0u) {
        return HAL_ERROR;
    }
    HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
    uwTickPrio = TickPriority;
    return HAL_OK;
}

__attribute__((weak)) void HAL_IncTick()
{
    uwTick = uwTick + 1u;
}

__attribute__((weak)) uint32_t HAL_GetTick()
{
    return uwTick;
}

uint32_t HAL_GetTickPrio()
{
    return uwTickPrio;
}

__attribute__((weak)) void HAL_Delay(uint32_t Delay)
{
    const uint32_t tickstart = HAL_GetTick();
    uint32_t wait = Delay;
    // The current millisecond is already partly over: one more tick makes
    // the wait at least `Delay` ms long.
    if (wait < HAL_MAX_DELAY) {
        wait += 1u;
    }
    while (HAL_GetTick() - tickstart < wait) {
        __WFI();
    }
}

__attribute__((weak)) void HAL_SuspendTick()
{
    SysTick->CTRL &= ~SysTick_CTRL_TICKINT_Msk;
}

__attribute__((weak)) void HAL_ResumeTick()
{
    SysTick->CTRL |= SysTick_CTRL_TICKINT_Msk;
}
