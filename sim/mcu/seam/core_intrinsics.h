// Cortex-M4 instructions on the host: each is a call into the simulated CPU
// (sim/mcu/cpu.cpp), which keeps PRIMASK, takes pending interrupts and lets
// the simulated clock run while the core sleeps.
#pragma once

#include <cstdint>

void __disable_irq();
void __enable_irq();
uint32_t __get_PRIMASK();
void __WFI();
void __DSB();
void __ISB();
void __NOP();
