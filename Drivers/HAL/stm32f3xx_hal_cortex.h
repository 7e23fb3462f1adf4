// Interrupt controller and SysTick services of the library, on top of the
// core helpers of core_cm4.h.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

// Priority grouping: the value written to AIRCR.PRIGROUP. With 4 priority
// bits, group 4 gives 4 bits of pre-emption priority and none of
// sub-priority; group 0 the reverse.
inline constexpr uint32_t NVIC_PRIORITYGROUP_0 = 0x7u;
inline constexpr uint32_t NVIC_PRIORITYGROUP_1 = 0x6u;
inline constexpr uint32_t NVIC_PRIORITYGROUP_2 = 0x5u;
inline constexpr uint32_t NVIC_PRIORITYGROUP_3 = 0x4u;
inline constexpr uint32_t NVIC_PRIORITYGROUP_4 = 0x3u;

inline constexpr uint32_t SYSTICK_CLKSOURCE_HCLK_DIV8 = 0x0u;
inline constexpr uint32_t SYSTICK_CLKSOURCE_HCLK = SysTick_CTRL_CLKSOURCE_Msk;

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
uint32_t HAL_NVIC_GetPriorityGrouping();
// Pre-emption and sub-priority, each within the bits the grouping gives it.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn);
void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn);
uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn);

// SysTick interrupting every `TicksNumb` core clock cycles; 0 on success,
// 1 if the count does not fit the 24-bit reload register.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);
void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource);
