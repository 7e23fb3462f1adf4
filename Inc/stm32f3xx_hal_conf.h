// Settings of the peripheral library for this board: oscillator values, the
// SysTick priority, flash prefetch and the parameter checks.
#pragma once

#include <cstdint>

// Oscillators, in Hz. The board has an 8 MHz crystal on HSE.
#define HSE_VALUE 8000000u
#define HSE_STARTUP_TIMEOUT 100u  // ms
#define HSI_VALUE 8000000u
#define LSI_VALUE 40000u
#define LSE_VALUE 32768u
#define LSE_STARTUP_TIMEOUT 5000u  // ms

// SysTick runs at pre-emption priority 0, the most urgent.
#define TICK_INT_PRIORITY 0u
#define PREFETCH_ENABLE 1

// Parameter checks report a bad argument to assert_failed and the call
// carries on; the application defines assert_failed.
#define USE_FULL_ASSERT 1

#if USE_FULL_ASSERT
void assert_failed(char* file, uint32_t line);
#define assert_param(expr) \
    ((expr) ? static_cast<void>(0) : assert_failed(const_cast<char*>(__FILE__), __LINE__))
#else
#define assert_param(expr) static_cast<void>(0)
#endif
