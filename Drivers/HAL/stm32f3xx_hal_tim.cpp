// General-purpose timers: time base, output compare, interrupt dispatch.
// Written for the 16-bit general-purpose timers; the advanced-timer
// features (repetition counter, complementary outputs, break) are absent.
#include "stm32f3xx_hal.h"

namespace {

bool is_instance(const TIM_TypeDef* tim)
{
    return tim == TIM4;
}

bool is_counter_mode(uint32_t mode)
{
    return mode == TIM_COUNTERMODE_UP || mode == TIM_COUNTERMODE_DOWN || mode == TIM_COUNTERMODE_CENTERALIGNED1 ||
           mode == TIM_COUNTERMODE_CENTERALIGNED2 || mode == TIM_COUNTERMODE_CENTERALIGNED3;
}

bool is_channel(uint32_t channel)
{
    return channel == TIM_CHANNEL_1 || channel == TIM_CHANNEL_2 || channel == TIM_CHANNEL_3 ||
           channel == TIM_CHANNEL_4;
}

void check_base_init(const TIM_HandleTypeDef& htim)
{
    assert_param(is_instance(htim.Instance));
    assert_param(is_counter_mode(htim.Init.CounterMode));
    assert_param(htim.Init.ClockDivision == TIM_CLOCKDIVISION_DIV1 ||
                 htim.Init.ClockDivision == TIM_CLOCKDIVISION_DIV2 ||
                 htim.Init.ClockDivision == TIM_CLOCKDIVISION_DIV4);
    assert_param(htim.Init.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_DISABLE ||
                 htim.Init.AutoReloadPreload == TIM_AUTORELOAD_PRELOAD_ENABLE);
    assert_param(htim.Init.Prescaler <= 0xFFFFu);
    assert_param(htim.Init.Period <= 0xFFFFu);
}

void set_time_base(TIM_TypeDef* tim, const TIM_Base_InitTypeDef& init)
{
    HAL_ModifyReg(tim->CR1, TIM_CR1_DIR | TIM_CR1_CMS_Msk | TIM_CR1_CKD_Msk | TIM_CR1_ARPE,
                  init.CounterMode | init.ClockDivision | init.AutoReloadPreload);
    tim->ARR = init.Period;
    tim->PSC = init.Prescaler;
    // The prescaler is preloaded: an update event loads it now instead of
    // at the first overflow.
    tim->EGR = TIM_EGR_UG;
    // That event is not an overflow; its flag would raise a false period
    // interrupt as soon as the update interrupt is enabled.
    tim->SR = ~TIM_SR_UIF;
}

using MspInit = void (*)(TIM_HandleTypeDef*);

HAL_StatusTypeDef init_time_base(TIM_HandleTypeDef* htim, MspInit msp_init)
{
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    check_base_init(*htim);
    if (htim->State == HAL_TIM_STATE_RESET) {
        htim->Lock = HAL_UNLOCKED;
        msp_init(htim);
    }
    htim->State = HAL_TIM_STATE_BUSY;
    set_time_base(htim->Instance, htim->Init);
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

// Channel bits: CCMR1 holds channels 1 and 2, CCMR2 channels 3 and 4, each
// channel's byte eight bits above the one before it.
reg32_t& ccmr(TIM_TypeDef* tim, uint32_t channel)
{
    return channel < TIM_CHANNEL_3 ? tim->CCMR1 : tim->CCMR2;
}

uint32_t ccmr_shift(uint32_t channel)
{
    return (channel & TIM_CHANNEL_2) != 0u ? 8u : 0u;
}

void set_output_compare(TIM_TypeDef* tim, const TIM_OC_InitTypeDef& oc, uint32_t channel)
{
    // The channel stays off while it is changed.
    tim->CCER &= ~(TIM_CCER_CC1E << channel);
    const uint32_t shift = ccmr_shift(channel);
    HAL_ModifyReg(ccmr(tim, channel), (TIM_CCMR1_OC1M_Msk | TIM_CCMR1_OC1M_3 | TIM_CCMR1_CC1S_Msk) << shift,
                  oc.OCMode << shift);
    HAL_ModifyReg(tim->CCER, TIM_CCER_CC1P << channel, oc.OCPolarity << channel);
    TIM_CCR(tim, channel) = oc.Pulse;
}

bool channel_output_enabled(TIM_TypeDef* tim)
{
    constexpr uint32_t all_enables =
        TIM_CCER_CC1E | (TIM_CCER_CC1E << TIM_CHANNEL_2) | (TIM_CCER_CC1E << TIM_CHANNEL_3) |
        (TIM_CCER_CC1E << TIM_CHANNEL_4);
    return (uint32_t(tim->CCER) & all_enables) != 0u;
}

bool is_oc_mode(uint32_t mode)
{
    return (mode & ~TIM_CCMR1_OC1M_Msk) == 0u;
}

struct CompareEvent {
    uint32_t flag;
    HAL_TIM_ActiveChannel channel;
};

constexpr CompareEvent COMPARE_EVENTS[] = {
    {TIM_FLAG_CC1, HAL_TIM_ACTIVE_CHANNEL_1},
    {TIM_FLAG_CC2, HAL_TIM_ACTIVE_CHANNEL_2},
    {TIM_FLAG_CC3, HAL_TIM_ACTIVE_CHANNEL_3},
    {TIM_FLAG_CC4, HAL_TIM_ACTIVE_CHANNEL_4},
};

// Flag and interrupt enable sit at the same bit in SR and DIER.
bool event_due(TIM_HandleTypeDef* htim, uint32_t bit)
{
    return __HAL_TIM_GET_FLAG(htim, bit) && __HAL_TIM_GET_IT_SOURCE(htim, bit);
}

} // namespace

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim)
{
    return init_time_base(htim, HAL_TIM_Base_MspInit);
}

HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim)
{
    return init_time_base(htim, HAL_TIM_OC_MspInit);
}

HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim)
{
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    assert_param(is_instance(htim->Instance));
    if (htim->State != HAL_TIM_STATE_READY) {
        return HAL_ERROR;
    }
    htim->State = HAL_TIM_STATE_BUSY;
    __HAL_TIM_ENABLE_IT(htim, TIM_IT_UPDATE);
    // In trigger slave mode the trigger input starts the counter, not us.
    const uint32_t sms = uint32_t(htim->Instance->SMCR) & (TIM_SMCR_SMS_Msk | TIM_SMCR_SMS_3);
    if (sms != (0x6u << TIM_SMCR_SMS_Pos)) {
        __HAL_TIM_ENABLE(htim);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim)
{
    if (htim == nullptr) {
        return HAL_ERROR;
    }
    assert_param(is_instance(htim->Instance));
    __HAL_TIM_DISABLE_IT(htim, TIM_IT_UPDATE);
    // A compare channel still in use keeps the counter running.
    if (!channel_output_enabled(htim->Instance)) {
        __HAL_TIM_DISABLE(htim);
    }
    htim->State = HAL_TIM_STATE_READY;
    return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel)
{
    if (htim == nullptr || sConfig == nullptr) {
        return HAL_ERROR;
    }
    assert_param(is_instance(htim->Instance));
    assert_param(is_channel(Channel));
    assert_param(is_oc_mode(sConfig->OCMode));
    assert_param(sConfig->OCPolarity == TIM_OCPOLARITY_HIGH || sConfig->OCPolarity == TIM_OCPOLARITY_LOW);
    if (!is_channel(Channel)) {
        return HAL_ERROR;
    }
    __HAL_LOCK(htim);
    htim->State = HAL_TIM_STATE_BUSY;
    set_output_compare(htim->Instance, *sConfig, Channel);
    htim->State = HAL_TIM_STATE_READY;
    __HAL_UNLOCK(htim);
    return HAL_OK;
}

void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim)
{
    for (const CompareEvent& event : COMPARE_EVENTS) {
        if (event_due(htim, event.flag)) {
            __HAL_TIM_CLEAR_FLAG(htim, event.flag);
            htim->Channel = event.channel;
            HAL_TIM_OC_DelayElapsedCallback(htim);
            htim->Channel = HAL_TIM_ACTIVE_CHANNEL_CLEARED;
        }
    }
    if (event_due(htim, TIM_FLAG_UPDATE)) {
        __HAL_TIM_CLEAR_FLAG(htim, TIM_FLAG_UPDATE);
        HAL_TIM_PeriodElapsedCallback(htim);
    }
}

__attribute__((weak)) void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim)
{
    UNUSED(htim);
}

__attribute__((weak)) void HAL_TIM_OC_MspInit(TIM_HandleTypeDef* htim)
{
    UNUSED(htim);
}

__attribute__((weak)) void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim)
{
    UNUSED(htim);
}

__attribute__((weak)) void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim)
{
    UNUSED(htim);
}
