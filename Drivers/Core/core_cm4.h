// Cortex-M4 core helpers: interrupt controller and SysTick, written on the
// register structs of stm32f303xc.h, plus the core instructions of
// core_intrinsics.h (inline assembly on the chip, the simulated CPU on the
// host; the build picks the file).
#pragma once

#include <cstdint>

#include "core_intrinsics.h"
#include "stm32f303xc.h"

// AIRCR only takes a write that carries this key in its upper half.
inline constexpr uint32_t SCB_AIRCR_VECTKEY_WRITE = 0x05FAu << SCB_AIRCR_VECTKEY_Pos;

inline void NVIC_SetPriorityGrouping(uint32_t group)
{
    uint32_t aircr = SCB->AIRCR;
    aircr &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    aircr |= SCB_AIRCR_VECTKEY_WRITE | ((group << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
    SCB->AIRCR = aircr;
}

inline uint32_t NVIC_GetPriorityGrouping()
{
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

inline void NVIC_EnableIRQ(IRQn_Type irq)
{
    if (irq >= 0) {
        NVIC->ISER[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
    }
}

inline void NVIC_DisableIRQ(IRQn_Type irq)
{
    if (irq >= 0) {
        NVIC->ICER[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
        __DSB();
        __ISB();
    }
}

inline uint32_t NVIC_GetEnableIRQ(IRQn_Type irq)
{
    if (irq < 0) {
        return 0;
    }
    return (NVIC->ISER[uint32_t(irq) >> 5] >> (uint32_t(irq) & 31u)) & 1u;
}

inline void NVIC_SetPendingIRQ(IRQn_Type irq)
{
    if (irq >= 0) {
        NVIC->ISPR[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
    }
}

inline void NVIC_ClearPendingIRQ(IRQn_Type irq)
{
    if (irq >= 0) {
        NVIC->ICPR[uint32_t(irq) >> 5] = 1u << (uint32_t(irq) & 31u);
    }
}

inline uint32_t NVIC_GetPendingIRQ(IRQn_Type irq)
{
    if (irq < 0) {
        return 0;
    }
    return (NVIC->ISPR[uint32_t(irq) >> 5] >> (uint32_t(irq) & 31u)) & 1u;
}

// Priority bytes keep their value in the upper NVIC_PRIO_BITS bits. Device
// interrupts use the NVIC's bytes; SysTick, PendSV and the faults use the
// SCB's handler priority bytes (exception 4 is SHP[0]).
// NMI and hard fault have fixed priorities: nothing to set or read.
inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority)
{
    const uint8_t value = uint8_t((priority << (8u - NVIC_PRIO_BITS)) & 0xFFu);
    if (irq >= 0) {
        NVIC->IP[uint32_t(irq)] = value;
    } else if (irq >= MemoryManagement_IRQn) {
        SCB->SHP[(uint32_t(irq) & 0xFu) - 4u] = value;
    }
}

inline uint32_t NVIC_GetPriority(IRQn_Type irq)
{
    uint8_t value = 0;
    if (irq >= 0) {
        value = uint8_t(NVIC->IP[uint32_t(irq)]);
    } else if (irq >= MemoryManagement_IRQn) {
        value = uint8_t(SCB->SHP[(uint32_t(irq) & 0xFu) - 4u]);
    }
    return uint32_t(value) >> (8u - NVIC_PRIO_BITS);
}

// Pre-emption and sub-priority packed into one priority value for the
// given grouping (PRIGROUP).
inline uint32_t NVIC_EncodePriority(uint32_t group, uint32_t preempt, uint32_t sub)
{
    const uint32_t g = group & 7u;
    const uint32_t preempt_bits = (7u - g) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7u - g;
    const uint32_t sub_bits = (g + NVIC_PRIO_BITS) < 7u ? 0u : g - 7u + NVIC_PRIO_BITS;
    return ((preempt & ((1u << preempt_bits) - 1u)) << sub_bits) | (sub & ((1u << sub_bits) - 1u));
}

// SysTick from the processor clock, interrupting every `ticks` cycles.
// Returns 1 when `ticks` does not fit the 24-bit reload register.
inline uint32_t SysTick_Config(uint32_t ticks)
{
    if (ticks == 0u || ticks - 1u > SysTick_LOAD_RELOAD_Msk) {
        return 1u;
    }
    SysTick->LOAD = ticks - 1u;
    NVIC_SetPriority(SysTick_IRQn, (1u << NVIC_PRIO_BITS) - 1u);
    SysTick->VAL = 0u;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0u;
}
