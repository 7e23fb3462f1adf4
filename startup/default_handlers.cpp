// What runs for an exception or interrupt the board has no handler of its
// own for: every handler name of the table is a weak alias of
// Default_Handler, so a handler defined anywhere in the firmware under the
// same name (Src/stm32f3xx_it.cpp) replaces it at link time.
#include "core_intrinsics.h"
#include "vectors.h"

// An unexpected interrupt or fault: nothing can be done or reported, so the
// core is parked for good. Waiting for interrupts rather than spinning
// draws less; none at this priority or below is taken again.
void Default_Handler()
{
    for (;;) {
        __WFI();
    }
}

// The aliases must sit in the translation unit that defines their target.
#define PELAGO_WEAK_CORE(irq, handler) [[gnu::weak, gnu::alias("Default_Handler")]] void handler();
#define PELAGO_WEAK_DEVICE(irq) [[gnu::weak, gnu::alias("Default_Handler")]] void irq##_IRQHandler();
extern "C" {
PELAGO_CORE_EXCEPTIONS(PELAGO_WEAK_CORE)
PELAGO_DEVICE_INTERRUPTS(PELAGO_WEAK_DEVICE)
}
#undef PELAGO_WEAK_CORE
#undef PELAGO_WEAK_DEVICE
