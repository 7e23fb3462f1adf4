// Exception and interrupt handlers of the board, entries of the vector table.
#pragma once

extern "C" {
void NMI_Handler();
void HardFault_Handler();
void MemManage_Handler();
void BusFault_Handler();
void UsageFault_Handler();
void SVC_Handler();
void DebugMon_Handler();
void PendSV_Handler();
void SysTick_Handler();
void EXTI3_IRQHandler();
void TIM4_IRQHandler();
void EXTI15_10_IRQHandler();
}
