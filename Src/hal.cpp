// Board port on the STM32F303 board: TIM4 is the time base and the wake-up
// alarm, SPI1 talks to the radio, and the radio's control and DIO lines are
// the GPIO pins of the board's pin map.
//
// Assumptions: TIM4 is configured by the board set-up (72 MHz / 2250 =
// 32 000 counts per second, full 16-bit range, update interrupt on) and
// started before hal_init; SPI1 is enabled before the first hal_spi.
// The lock is PRIMASK: it holds off every interrupt, and a pending one still
// ends the core's wait-for-interrupt, which is what hal_sleep relies on. It
// must never be held for 65 536 ticks or more: hal_ticks accounts for one
// pending overflow only.
#include "hal.h"

#include "main.h"
#include "oskelo.h"

#define myTIMER htim4
#define mySPI hspi1

namespace {

struct {
    int irqlevel;  // nesting depth of the lock, 0 when not held
    u4_t ticks;    // TIM4 overflows since hal_init: the upper half of the time
} HAL;

// The longest busy wait under the lock: half the counter's range, which
// leaves the other half for what the caller does under the same lock.
constexpr s4_t MAX_LOCKED_WAIT = 0x8000;

// Ticks from now until `time`: 0 when due or past, at most 65 535.
u2_t deltaticks(u4_t time)
{
    const s4_t d = (s4_t)(time - hal_ticks());
    if (d <= 0) {
        return 0;
    }
    if (d > 0xFFFF) {
        return 0xFFFF;
    }
    return (u2_t)d;
}

void configureResetPin(u4_t mode)
{
    GPIO_InitTypeDef init = {};
    init.Pin = RST_Pin;
    init.Mode = mode;
    init.Pull = GPIO_NOPULL;
    init.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(RST_GPIO_Port, &init);
}

} // namespace

void hal_init()
{
    HAL.irqlevel = 0;
    HAL.ticks = 0;
    // Leaves the interrupts unmasked, whatever the start-up left.
    hal_disableIRQs();
    hal_enableIRQs();
}

void hal_disableIRQs()
{
    __disable_irq();
    HAL.irqlevel++;
}

void hal_enableIRQs()
{
    if (--HAL.irqlevel == 0) {
        __enable_irq();
    }
}

u4_t hal_ticks()
{
    hal_disableIRQs();
    u4_t t = HAL.ticks;
    u2_t cnt = (u2_t)__HAL_TIM_GET_COUNTER(&myTIMER);
    // An overflow the interrupt has not counted yet (it waits for the lock):
    // count it here, and read the counter again, which is now past the wrap.
    // The flag stays for the handler.
    if (__HAL_TIM_GET_FLAG(&myTIMER, TIM_FLAG_UPDATE) && __HAL_TIM_GET_IT_SOURCE(&myTIMER, TIM_IT_UPDATE)) {
        cnt = (u2_t)__HAL_TIM_GET_COUNTER(&myTIMER);
        t++;
    }
    hal_enableIRQs();
    return (t << 16) | cnt;
}

void hal_waitUntil(u4_t time)
{
    // Under the lock the overflow interrupt waits and the time read counts
    // one uncounted overflow only: a longer wait would see the time fall
    // back by the counter's range and never end. A caller asking for one
    // has a fault: the device stops at once instead of hanging, lock held.
    if (HAL.irqlevel > 0 && (s4_t)(time - hal_ticks()) > MAX_LOCKED_WAIT) {
        hal_failed();
    }
    while (deltaticks(time) != 0) {
    }
}

u1_t hal_checkTimer(u4_t time)
{
    // rc_w0: writing 0 to CC1IF and 1 elsewhere clears that flag alone.
    __HAL_TIM_CLEAR_FLAG(&myTIMER, TIM_FLAG_CC1);
    const u2_t dt = deltaticks(time);
    if (dt < 5) {
        __HAL_TIM_DISABLE_IT(&myTIMER, TIM_IT_CC1);
        return 1;
    }
    const u2_t compare = (u2_t)(__HAL_TIM_GET_COUNTER(&myTIMER) + dt);
    __HAL_TIM_SET_COMPARE(&myTIMER, TIM_CHANNEL_1, compare);
    __HAL_TIM_ENABLE_IT(&myTIMER, TIM_IT_CC1);
    myTIMER.Instance->CCER |= TIM_CCER_CC1E;
    return 0;
}

void hal_sleep()
{
    __WFI();
}

void hal_failed()
{
    hal_disableIRQs();
    // Stopped for good: with the lock held no handler runs again. Sleeping in
    // the endless loop rather than spinning keeps the power down.
    for (;;) {
        hal_sleep();
    }
}

void hal_pin_rxtx(u1_t val)
{
    HAL_GPIO_WritePin(RX_GPIO_Port, RX_Pin, val ? GPIO_PIN_RESET : GPIO_PIN_SET);
    HAL_GPIO_WritePin(TX_GPIO_Port, TX_Pin, val ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

void hal_pin_nss(u1_t val)
{
    HAL_GPIO_WritePin(NSS_GPIO_Port, NSS_Pin, val ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

void hal_pin_rst(u1_t val)
{
    if (val > 1) {
        // Released: the radio's own pull-up holds its reset line.
        configureResetPin(GPIO_MODE_INPUT);
        return;
    }
    configureResetPin(GPIO_MODE_OUTPUT_PP);
    HAL_GPIO_WritePin(RST_GPIO_Port, RST_Pin, val ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

u1_t hal_spi(u1_t out)
{
    u1_t in = 0;
    HAL_SPI_TransmitReceive(&mySPI, &out, &in, 1, HAL_MAX_DELAY);
    return in;
}

// Interrupt context: the TIM4 interrupt, through the library's handler.
void HAL_TIM_PeriodElapsedCallback(TIM_HandleTypeDef* htim)
{
    if (htim->Instance == myTIMER.Instance) {
        HAL.ticks++;
    }
}

// Interrupt context: the EXTI interrupts of the radio's DIO lines.
void HAL_GPIO_EXTI_Callback(uint16_t GPIO_Pin_int)
{
    if (GPIO_Pin_int == DIO0_Pin) {
        radio_irq_handler(0);
    } else if (GPIO_Pin_int == DIO1_Pin) {
        radio_irq_handler(1);
    } else if (GPIO_Pin_int == DIO2_Pin) {
        radio_irq_handler(2);
    }
}
