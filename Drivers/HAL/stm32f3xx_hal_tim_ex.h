// General-purpose timers, master mode: what the timer signals to others.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"
#include "stm32f3xx_hal_tim.h"

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig);
