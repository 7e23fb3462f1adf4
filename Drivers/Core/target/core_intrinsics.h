// Cortex-M4 instructions the firmware uses, as inline assembly. The host
// build replaces this file with sim/mcu/seam/core_intrinsics.h, which hands
// the same calls to the simulated CPU.
#pragma once

#include <cstdint>

// Set PRIMASK: no configurable-priority interrupt is taken until cleared.
inline void __disable_irq()
{
    __asm volatile("cpsid i" ::: "memory");
}

// Clear PRIMASK: a pending interrupt is taken right after.
inline void __enable_irq()
{
    __asm volatile("cpsie i" ::: "memory");
}

inline uint32_t __get_PRIMASK()
{
    uint32_t result;
    __asm volatile("mrs %0, primask" : "=r"(result)::"memory");
    return result;
}

// Wait for interrupt: sleeps until an interrupt is pending, even one that
// PRIMASK keeps from being taken.
inline void __WFI()
{
    __asm volatile("wfi" ::: "memory");
}

inline void __DSB()
{
    __asm volatile("dsb 0xF" ::: "memory");
}

inline void __ISB()
{
    __asm volatile("isb 0xF" ::: "memory");
}

inline void __NOP()
{
    __asm volatile("nop");
}
