// Interrupt controller and SysTick services: parameter checks around the
// core helpers.
#include "stm32f3xx_hal.h"

namespace {

bool is_priority_group(uint32_t group)
{
    // Group values run backwards (NVIC_PRIORITYGROUP_4 is 3, _0 is 7), so the valid range is 3 to
    // 7.
    return group >= NVIC_PRIORITYGROUP_4 && group <= NVIC_PRIORITYGROUP_0;
}

// Bits of pre-emption priority the current grouping leaves.
uint32_t preempt_bits(uint32_t group)
{
    // Example: group 3 gives 7 - 3 = 4 bits, capped at NVIC_PRIO_BITS; group 5 gives 2, leaving 2
    // bits of sub-priority.
    const uint32_t bits = 7u - (group & 7u);
    return bits > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : bits;
}

bool is_device_irq(IRQn_Type irq)
{
    return irq >= 0 && irq < DEVICE_IRQ_COUNT;
}

} // namespace

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup)
{
    assert_param(is_priority_group(PriorityGroup));
    NVIC_SetPriorityGrouping(PriorityGroup);
}

uint32_t HAL_NVIC_GetPriorityGrouping()
{
    return NVIC_GetPriorityGrouping();
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority)
{
    // The grouping is read back from AIRCR, so the split matches the hardware's; with HAL_Init's
    // group 4, PreemptPriority is 0..15 and SubPriority must be 0.
    const uint32_t group = NVIC_GetPriorityGrouping();
    const uint32_t pre_bits = preempt_bits(group);
    assert_param(PreemptPriority < (1u << pre_bits));
    assert_param(SubPriority < (1u << (NVIC_PRIO_BITS - pre_bits)));
    // There is no device-number check here, so SysTick and the other core exceptions take their
    // priorities through this call too, as HAL_InitTick does.
    NVIC_SetPriority(IRQn, NVIC_EncodePriority(group, PreemptPriority, SubPriority));
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn)
{
    assert_param(is_device_irq(IRQn));
    NVIC_EnableIRQ(IRQn);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn)
{
    assert_param(is_device_irq(IRQn));
    NVIC_DisableIRQ(IRQn);
}

void HAL_NVIC_SetPendingIRQ(IRQn_Type IRQn)
{
    assert_param(is_device_irq(IRQn));
    NVIC_SetPendingIRQ(IRQn);
}

void HAL_NVIC_ClearPendingIRQ(IRQn_Type IRQn)
{
    assert_param(is_device_irq(IRQn));
    NVIC_ClearPendingIRQ(IRQn);
}

uint32_t HAL_NVIC_GetPendingIRQ(IRQn_Type IRQn)
{
    assert_param(is_device_irq(IRQn));
    return NVIC_GetPendingIRQ(IRQn);
}

uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb)
{
    // SysTick_Config also puts SysTick at the lowest priority; callers such as HAL_InitTick set it
    // afterwards.
    return SysTick_Config(TicksNumb);
}

void HAL_SYSTICK_CLKSourceConfig(uint32_t CLKSource)
{
    assert_param(CLKSource == SYSTICK_CLKSOURCE_HCLK || CLKSource == SYSTICK_CLKSOURCE_HCLK_DIV8);
    // HCLK/8 is the value 0, so any other value clears the bit.
    if (CLKSource == SYSTICK_CLKSOURCE_HCLK) {
        SysTick->CTRL |= SysTick_CTRL_CLKSOURCE_Msk;
    } else {
        SysTick->CTRL &= ~SysTick_CTRL_CLKSOURCE_Msk;
    }
}
