// Start-up of the STM32F303xC: the vector table at the start of flash and
// the reset entry that brings the C++ run-time up and calls main. Chip only:
// the symbols of the stack top and the data images come from the linker
// script (stm32f303xc.ld).
#include <cstdint>

#include "core_intrinsics.h"
#include "system_stm32f3xx.h"
#include "vectors.h"

extern "C" {
// Set by the linker script: the top of SRAM, where the stack begins.
extern std::uint32_t _estack;
// The initialised data: its image in flash, its place in RAM.
extern const std::uint32_t _sidata;
extern std::uint32_t _sdata;
extern std::uint32_t _edata;
// The zero-initialised data.
extern std::uint32_t _sbss;
extern std::uint32_t _ebss;

// The C library's run of the static initialisers (.preinit_array, _init,
// .init_array).
void __libc_init_array();

[[noreturn]] void Reset_Handler();
[[noreturn]] void start_firmware();
}

int main();

// The core reads the first two words at reset: the initial stack pointer and
// the reset entry (a Thumb address). The handlers follow by exception number.
struct VectorTable {
    std::uint32_t* stack_top;
    std::array<Vector, VECTOR_COUNT - 1> from_reset;
};
static_assert(sizeof(VectorTable) == VECTOR_COUNT * 4, "one word per vector, no padding");

namespace {

constexpr std::array<Vector, VECTOR_COUNT - 1> vectors_from_reset()
{
    const std::array<Vector, VECTOR_COUNT> handlers = handler_table();
    std::array<Vector, VECTOR_COUNT - 1> table{};
    table[0] = Reset_Handler;
    for (int exception = FIRST_HANDLER_EXCEPTION; exception < VECTOR_COUNT; ++exception) {
        table[exception - 1] = handlers[exception];
    }
    return table;
}

// Word by word through volatile pointers: the compiler may not turn these
// loops into library calls, which would run before their own data is set up.
void copy_words(const std::uint32_t* from, volatile std::uint32_t* to, const volatile std::uint32_t* end)
{
    while (to < end) {
        *to++ = *from++;
    }
}

void zero_words(volatile std::uint32_t* to, const volatile std::uint32_t* end)
{
    while (to < end) {
        *to++ = 0u;
    }
}

} // namespace

// Kept by the linker script at the very start of flash.
extern "C" {
extern const VectorTable g_pfnVectors;
[[gnu::used, gnu::section(".isr_vector")]] constinit const VectorTable g_pfnVectors = {
    &_estack,
    vectors_from_reset(),
};
}

// The stack pointer is set before any code that could use the stack: the
// core has loaded it from the table already, but a debugger that starts the
// image at this entry has not.
[[gnu::naked]] void Reset_Handler()
{
    asm("ldr r0, =_estack\n\t"
        "mov sp, r0\n\t"
        "b start_firmware");
}

void start_firmware()
{
    copy_words(&_sidata, &_sdata, &_edata);
    zero_words(&_sbss, &_ebss);
    SystemInit();
    __libc_init_array();
    main();
    // main never returns; should it, the core stays here, interrupts served.
    for (;;) {
        __WFI();
    }
}
