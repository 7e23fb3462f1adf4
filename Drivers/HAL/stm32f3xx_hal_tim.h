// General-purpose timers (TIM4 on this board): time base, output compare
// channels, and the interrupt handler that turns timer events into
// callbacks.
#pragma once

#include <cstdint>

#include "stm32f3xx_hal_def.h"

struct TIM_Base_InitTypeDef {
    uint32_t Prescaler;          // PSC: the counter counts at the kernel clock / (Prescaler + 1)
    uint32_t CounterMode;        // TIM_COUNTERMODE_*
    uint32_t Period;             // ARR: the counter wraps after this value
    uint32_t ClockDivision;      // TIM_CLOCKDIVISION_*: input filter clock
    uint32_t RepetitionCounter;  // advanced timers only; unused on TIM4
    uint32_t AutoReloadPreload;  // TIM_AUTORELOAD_PRELOAD_*
};

struct TIM_OC_InitTypeDef {
    uint32_t OCMode;        // TIM_OCMODE_*
    uint32_t Pulse;         // CCRx: the compare value
    uint32_t OCPolarity;    // TIM_OCPOLARITY_*
    uint32_t OCNPolarity;   // advanced timers only
    uint32_t OCFastMode;    // TIM_OCFAST_*: used by the PWM modes only
    uint32_t OCIdleState;   // advanced timers only
    uint32_t OCNIdleState;  // advanced timers only
};

struct TIM_MasterConfigTypeDef {
    uint32_t MasterOutputTrigger;  // TIM_TRGO_*: what the trigger output carries
    uint32_t MasterSlaveMode;      // TIM_MASTERSLAVEMODE_*
};

enum HAL_TIM_StateTypeDef : uint32_t {
    HAL_TIM_STATE_RESET = 0x00u,  // not yet initialised
    HAL_TIM_STATE_READY = 0x01u,
    HAL_TIM_STATE_BUSY = 0x02u,
    HAL_TIM_STATE_TIMEOUT = 0x03u,
    HAL_TIM_STATE_ERROR = 0x04u,
};

// The channel whose event is being served, for the callbacks.
enum HAL_TIM_ActiveChannel : uint32_t {
    HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00u,
    HAL_TIM_ACTIVE_CHANNEL_1 = 0x01u,
    HAL_TIM_ACTIVE_CHANNEL_2 = 0x02u,
    HAL_TIM_ACTIVE_CHANNEL_3 = 0x04u,
    HAL_TIM_ACTIVE_CHANNEL_4 = 0x08u,
};

struct TIM_HandleTypeDef {
    TIM_TypeDef* Instance;
    TIM_Base_InitTypeDef Init;
    HAL_TIM_ActiveChannel Channel;
    HAL_LockTypeDef Lock;
    HAL_TIM_StateTypeDef State;
};

// Field values in place in CR1.
inline constexpr uint32_t TIM_COUNTERMODE_UP = 0x0u;
inline constexpr uint32_t TIM_COUNTERMODE_DOWN = TIM_CR1_DIR;
inline constexpr uint32_t TIM_COUNTERMODE_CENTERALIGNED1 = 0x1u << TIM_CR1_CMS_Pos;
inline constexpr uint32_t TIM_COUNTERMODE_CENTERALIGNED2 = 0x2u << TIM_CR1_CMS_Pos;
inline constexpr uint32_t TIM_COUNTERMODE_CENTERALIGNED3 = 0x3u << TIM_CR1_CMS_Pos;
inline constexpr uint32_t TIM_CLOCKDIVISION_DIV1 = 0x0u;
inline constexpr uint32_t TIM_CLOCKDIVISION_DIV2 = 0x1u << TIM_CR1_CKD_Pos;
inline constexpr uint32_t TIM_CLOCKDIVISION_DIV4 = 0x2u << TIM_CR1_CKD_Pos;
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_DISABLE = 0x0u;
inline constexpr uint32_t TIM_AUTORELOAD_PRELOAD_ENABLE = TIM_CR1_ARPE;

// MMS values in place in CR2.
inline constexpr uint32_t TIM_TRGO_RESET = 0x0u;
inline constexpr uint32_t TIM_TRGO_ENABLE = 0x1u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_TRGO_UPDATE = 0x2u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_TRGO_OC1 = 0x3u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_TRGO_OC1REF = 0x4u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_TRGO_OC2REF = 0x5u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_TRGO_OC3REF = 0x6u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_TRGO_OC4REF = 0x7u << TIM_CR2_MMS_Pos;
inline constexpr uint32_t TIM_MASTERSLAVEMODE_DISABLE = 0x0u;
inline constexpr uint32_t TIM_MASTERSLAVEMODE_ENABLE = TIM_SMCR_MSM;

// OC1M values in place in CCMR1 (channel 1 position; the library shifts
// them for the other channels).
inline constexpr uint32_t TIM_OCMODE_TIMING = 0x0u;
inline constexpr uint32_t TIM_OCMODE_ACTIVE = 0x1u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCMODE_INACTIVE = 0x2u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCMODE_TOGGLE = 0x3u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCMODE_FORCED_INACTIVE = 0x4u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCMODE_FORCED_ACTIVE = 0x5u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCMODE_PWM1 = 0x6u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCMODE_PWM2 = 0x7u << TIM_CCMR1_OC1M_Pos;
inline constexpr uint32_t TIM_OCPOLARITY_HIGH = 0x0u;
inline constexpr uint32_t TIM_OCPOLARITY_LOW = TIM_CCER_CC1P;
inline constexpr uint32_t TIM_OCNPOLARITY_HIGH = 0x0u;
inline constexpr uint32_t TIM_OCFAST_DISABLE = 0x0u;
inline constexpr uint32_t TIM_OCFAST_ENABLE = TIM_CCMR1_OC1FE;
inline constexpr uint32_t TIM_OCIDLESTATE_RESET = 0x0u;
inline constexpr uint32_t TIM_OCNIDLESTATE_RESET = 0x0u;

// A channel value is also the shift of its bits in CCER.
inline constexpr uint32_t TIM_CHANNEL_1 = 0x0u;
inline constexpr uint32_t TIM_CHANNEL_2 = 0x4u;
inline constexpr uint32_t TIM_CHANNEL_3 = 0x8u;
inline constexpr uint32_t TIM_CHANNEL_4 = 0xCu;

inline constexpr uint32_t TIM_IT_UPDATE = TIM_DIER_UIE;
inline constexpr uint32_t TIM_IT_CC1 = TIM_DIER_CC1IE;
inline constexpr uint32_t TIM_IT_CC2 = TIM_DIER_CC2IE;
inline constexpr uint32_t TIM_IT_CC3 = TIM_DIER_CC3IE;
inline constexpr uint32_t TIM_IT_CC4 = TIM_DIER_CC4IE;
inline constexpr uint32_t TIM_FLAG_UPDATE = TIM_SR_UIF;
inline constexpr uint32_t TIM_FLAG_CC1 = TIM_SR_CC1IF;
inline constexpr uint32_t TIM_FLAG_CC2 = TIM_SR_CC2IF;
inline constexpr uint32_t TIM_FLAG_CC3 = TIM_SR_CC3IF;
inline constexpr uint32_t TIM_FLAG_CC4 = TIM_SR_CC4IF;

// The compare register of a channel.
inline reg32_t& TIM_CCR(TIM_TypeDef* tim, uint32_t channel)
{
    switch (channel) {
    case TIM_CHANNEL_2:
        return tim->CCR2;
    case TIM_CHANNEL_3:
        return tim->CCR3;
    case TIM_CHANNEL_4:
        return tim->CCR4;
    default:
        return tim->CCR1;
    }
}

#define __HAL_TIM_ENABLE(handle)                  \
    do {                                          \
        (handle)->Instance->CR1 |= TIM_CR1_CEN;   \
    } while (0)
#define __HAL_TIM_DISABLE(handle)                 \
    do {                                          \
        (handle)->Instance->CR1 &= ~TIM_CR1_CEN;  \
    } while (0)
#define __HAL_TIM_GET_COUNTER(handle) (uint32_t((handle)->Instance->CNT))
#define __HAL_TIM_SET_COUNTER(handle, count) ((handle)->Instance->CNT = (count))
#define __HAL_TIM_GET_COMPARE(handle, channel) (uint32_t(TIM_CCR((handle)->Instance, (channel))))
#define __HAL_TIM_SET_COMPARE(handle, channel, compare) (TIM_CCR((handle)->Instance, (channel)) = (compare))
#define __HAL_TIM_ENABLE_IT(handle, it)        \
    do {                                       \
        (handle)->Instance->DIER |= (it);      \
    } while (0)
#define __HAL_TIM_DISABLE_IT(handle, it)       \
    do {                                       \
        (handle)->Instance->DIER &= ~(it);     \
    } while (0)
#define __HAL_TIM_GET_IT_SOURCE(handle, it) ((uint32_t((handle)->Instance->DIER) & (it)) == (it))
#define __HAL_TIM_GET_FLAG(handle, flag) ((uint32_t((handle)->Instance->SR) & (flag)) == (flag))
// SR flags clear when written with 0 and stay when written with 1: one
// write of the complement clears exactly the named flags, and a flag that
// rises meanwhile is not lost (a read-modify-write could clear it unseen).
#define __HAL_TIM_CLEAR_FLAG(handle, flag) ((handle)->Instance->SR = ~uint32_t(flag))
#define __HAL_TIM_CLEAR_IT(handle, it) __HAL_TIM_CLEAR_FLAG((handle), (it))

// Time base set up, counter stopped; calls HAL_TIM_Base_MspInit on the
// first initialisation of the handle.
HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef* htim);
// Update interrupt on, counter running.
HAL_StatusTypeDef HAL_TIM_Base_Start_IT(TIM_HandleTypeDef* htim);
// Update interrupt off; the counter stops unless a channel is still enabled.
HAL_StatusTypeDef HAL_TIM_Base_Stop_IT(TIM_HandleTypeDef* htim);
// As HAL_TIM_Base_Init, for a timer used for output compare; calls
// HAL_TIM_OC_MspInit.
HAL_StatusTypeDef HAL_TIM_OC_Init(TIM_HandleTypeDef* htim);
// Mode, compare value and polarity of one channel; the channel is left
// disabled (CCxE clear).
HAL_StatusTypeDef HAL_TIM_OC_ConfigChannel(TIM_HandleTypeDef* htim, TIM_OC_InitTypeDef* sConfig, uint32_t Channel);

// Interrupt context: for each event both pending and enabled, clears its
// flag and calls back: compare channels 1 to 4 first, then the update.
void HAL_TIM_IRQHandler(TIM_HandleTypeDef* htim);

// Board hooks (clocks, interrupt set-up); the defaults do nothing.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim);
void HAL_TIM_OC_MspInit(TIM_HandleTypeDef* htim);
// Interrupt context; the defaults do nothing.
void HAL_TIM_OC_DelayElapsedCallback(TIM_HandleTypeDef* htim);
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim);
