// The STM32F303xC's exception and interrupt vectors: every handler name,
// and the table of handlers by exception number. Each slot is placed by the
// interrupt number of stm32f303xc.h, which the SVD check holds to the chip,
// so an entry cannot slide into its neighbour's place.
//
// Every handler is defined weak, as Default_Handler (default_handlers.cpp);
// the board's own handlers (Src/stm32f3xx_it.cpp) take their places by
// defining the same names. Positions the chip leaves unused also get
// Default_Handler: nothing is ever taken through them, and so every entry
// of the table is a handler in flash.
#pragma once

#include <array>

#include "stm32f303xc.h"

// Core exceptions, named by their IRQn_Type (NonMaskableInt_IRQn: NMI).
#define PELAGO_CORE_EXCEPTIONS(X)                                                                   \
    X(NonMaskableInt, NMI_Handler)                                                                   \
    X(HardFault, HardFault_Handler)                                                                  \
    X(MemoryManagement, MemManage_Handler)                                                           \
    X(BusFault, BusFault_Handler)                                                                    \
    X(UsageFault, UsageFault_Handler)                                                                \
    X(SVCall, SVC_Handler)                                                                           \
    X(DebugMonitor, DebugMon_Handler)                                                                \
    X(PendSV, PendSV_Handler)                                                                        \
    X(SysTick, SysTick_Handler)

// Device interrupts: NAME_IRQn is served by NAME_IRQHandler.
#define PELAGO_DEVICE_INTERRUPTS(X)                                                                  \
    X(WWDG) X(PVD) X(TAMP_STAMP) X(RTC_WKUP) X(FLASH) X(RCC)                                         \
    X(EXTI0) X(EXTI1) X(EXTI2_TSC) X(EXTI3) X(EXTI4)                                                 \
    X(DMA1_Channel1) X(DMA1_Channel2) X(DMA1_Channel3) X(DMA1_Channel4)                              \
    X(DMA1_Channel5) X(DMA1_Channel6) X(DMA1_Channel7)                                               \
    X(ADC1_2) X(USB_HP_CAN_TX) X(USB_LP_CAN_RX0) X(CAN_RX1) X(CAN_SCE) X(EXTI9_5)                    \
    X(TIM1_BRK_TIM15) X(TIM1_UP_TIM16) X(TIM1_TRG_COM_TIM17) X(TIM1_CC)                              \
    X(TIM2) X(TIM3) X(TIM4) X(I2C1_EV) X(I2C1_ER) X(I2C2_EV) X(I2C2_ER)                              \
    X(SPI1) X(SPI2) X(USART1) X(USART2) X(USART3) X(EXTI15_10) X(RTC_Alarm) X(USBWakeUp)            \
    X(TIM8_BRK) X(TIM8_UP) X(TIM8_TRG_COM) X(TIM8_CC) X(ADC3)                                        \
    X(SPI3) X(UART4) X(UART5) X(TIM6_DAC) X(TIM7)                                                    \
    X(DMA2_Channel1) X(DMA2_Channel2) X(DMA2_Channel3) X(DMA2_Channel4) X(DMA2_Channel5)             \
    X(ADC4) X(COMP1_2_3) X(COMP4_5_6) X(COMP7) X(USB_HP) X(USB_LP) X(USBWakeUp_RMP) X(FPU)

using Vector = void (*)();

// Exception number of device interrupt 0; exception 0 is the initial stack
// pointer and exception 1 the reset entry, neither of them a handler.
inline constexpr int FIRST_IRQ_EXCEPTION = 16;
inline constexpr int FIRST_HANDLER_EXCEPTION = 2;
inline constexpr int VECTOR_COUNT = FIRST_IRQ_EXCEPTION + DEVICE_IRQ_COUNT;

extern "C" {
// Parks the core: the handler of every exception nobody else serves.
void Default_Handler();

#define PELAGO_DECLARE_CORE(irq, handler) void handler();
#define PELAGO_DECLARE_DEVICE(irq) void irq##_IRQHandler();
PELAGO_CORE_EXCEPTIONS(PELAGO_DECLARE_CORE)
PELAGO_DEVICE_INTERRUPTS(PELAGO_DECLARE_DEVICE)
#undef PELAGO_DECLARE_CORE
#undef PELAGO_DECLARE_DEVICE
}

// Handlers by exception number. Entries 0 and 1 (stack top, reset) are left
// empty: they belong to the start-up, not to a handler.
constexpr std::array<Vector, VECTOR_COUNT> handler_table()
{
    std::array<Vector, VECTOR_COUNT> table{};
    for (int exception = FIRST_HANDLER_EXCEPTION; exception < VECTOR_COUNT; ++exception) {
        table[exception] = Default_Handler;
    }
#define PELAGO_PLACE_CORE(irq, handler) table[FIRST_IRQ_EXCEPTION + irq##_IRQn] = handler;
#define PELAGO_PLACE_DEVICE(irq) table[FIRST_IRQ_EXCEPTION + irq##_IRQn] = irq##_IRQHandler;
    PELAGO_CORE_EXCEPTIONS(PELAGO_PLACE_CORE)
    PELAGO_DEVICE_INTERRUPTS(PELAGO_PLACE_DEVICE)
#undef PELAGO_PLACE_CORE
#undef PELAGO_PLACE_DEVICE
    return table;
}
