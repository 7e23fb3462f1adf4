// Exception and interrupt handlers. They only hand over to the library's
// handlers, which clear the flags and call the board port back; faults and
// unexpected interrupts park the core.
#include "stm32f3xx_it.h"

#include "main.h"

namespace {

// Parked for good. Waiting for interrupts rather than spinning: none can be
// taken at a fault's priority, the core draws less, and the simulator sees
// the device stop instead of a loop that never ends.
[[noreturn]] void park()
{
    for (;;) {
        __WFI();
    }
}

} // namespace

void NMI_Handler()
{
}

void HardFault_Handler()
{
    park();
}

void MemManage_Handler()
{
    park();
}

void BusFault_Handler()
{
    park();
}

void UsageFault_Handler()
{
    park();
}

void SVC_Handler()
{
}

void DebugMon_Handler()
{
}

void PendSV_Handler()
{
}

void SysTick_Handler()
{
    HAL_IncTick();
}

// Interrupt context: radio DIO0.
void EXTI3_IRQHandler()
{
    HAL_GPIO_EXTI_IRQHandler(DIO0_Pin);
}

// Interrupt context: TIM4 overflow (time base) and compare (wake-up alarm).
void TIM4_IRQHandler()
{
    HAL_TIM_IRQHandler(&htim4);
}

// Interrupt context: radio DIO1 and DIO2 share this vector; DIO1 is served
// first when both are pending.
void EXTI15_10_IRQHandler()
{
    HAL_GPIO_EXTI_IRQHandler(DIO1_Pin);
    HAL_GPIO_EXTI_IRQHandler(DIO2_Pin);
}
