// General-purpose timers, master mode.
#include "stm32f3xx_hal.h"

// Sets the timer's trigger-output source (the MMS field of CR2) and its MSM bit in SMCR, under the
// handle lock with the state BUSY meanwhile. Null arguments return HAL_ERROR before the lock is
// taken.
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef* htim,
                                                        TIM_MasterConfigTypeDef* sMasterConfig)
{
    if (htim == nullptr || sMasterConfig == nullptr) {
        return HAL_ERROR;
    }
    assert_param(htim->Instance == TIM4);
    assert_param((sMasterConfig->MasterOutputTrigger & ~TIM_CR2_MMS_Msk) == 0u);
    assert_param(sMasterConfig->MasterSlaveMode == TIM_MASTERSLAVEMODE_DISABLE ||
                 sMasterConfig->MasterSlaveMode == TIM_MASTERSLAVEMODE_ENABLE);
    __HAL_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;
    TIM_TypeDef* tim = htim->Instance;
    // Masking keeps the other CR2 and SMCR bits and drops stray value bits even when assertions
    // are compiled out.
    HAL_ModifyReg(tim->CR2, TIM_CR2_MMS_Msk, sMasterConfig->MasterOutputTrigger & TIM_CR2_MMS_Msk);
    HAL_ModifyReg(tim->SMCR, TIM_SMCR_MSM, sMasterConfig->MasterSlaveMode & TIM_SMCR_MSM);
    htim->State = HAL_TIM_STATE_READY;
    __HAL_UNLOCK(htim);
    return HAL_OK;
}
