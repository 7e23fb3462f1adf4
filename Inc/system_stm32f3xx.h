// Chip start-up before main: SystemInit, the core clock frequency the rest
// of the firmware reads, and the bus prescaler tables.
#pragma once

#include <cstdint>

// Core (HCLK) frequency in Hz: 8 MHz from the HSI after reset. The clock
// configuration keeps it up to date; SystemCoreClockUpdate re-reads it from
// the clock registers.
extern uint32_t SystemCoreClock;

// Right shift of the clock for each HPRE (AHB) and PPRE (APB) field value.
extern const uint8_t AHBPrescTable[16];
extern const uint8_t APBPrescTable[8];

// Called from the reset handler before the static initialisers: FPU access
// on, clock controller back to its reset configuration, vector table at the
// start of flash.
void SystemInit();
void SystemCoreClockUpdate();
