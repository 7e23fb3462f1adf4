// Board port: what the scheduler, the radio driver and the MAC engine need
// from the board. A 32 000 Hz time base (TIM4, 16-bit counter plus a count
// of its overflows), a nestable interrupt lock, sleep until the next
// interrupt, a compare alarm that ends the sleep at a deadline, the radio's
// control lines and SPI byte, the routing of its DIO lines, the fatal stop.
#pragma once

#include <cstdint>

typedef uint8_t u1_t;
typedef uint16_t u2_t;
typedef uint32_t u4_t;

void hal_init();

// Interrupt lock, nestable: the TIM4 and radio-line interrupts wait while it
// is held. A pending one still ends hal_sleep.
void hal_disableIRQs();
void hal_enableIRQs();

// Current time in ticks of 31.25 us; wraps after 2^32 ticks.
u4_t hal_ticks();
// Busy-waits until `time`. With the lock held, a `time` more than 32 768
// ticks (1.024 s) ahead stops the device (hal_failed): the time base could
// not follow such a wait.
void hal_waitUntil(u4_t time);
// 1 when `time` is due (fewer than 5 ticks away or past); otherwise arms the
// wake-up alarm for it (at most 65 535 ticks ahead) and returns 0.
u1_t hal_checkTimer(u4_t time);
// Sleeps until the next interrupt.
void hal_sleep();
// Stops the device for good: a broken assertion or an unusable radio.
[[noreturn]] void hal_failed();

// Radio control lines.
void hal_pin_rxtx(u1_t val);  // 1 transmit path, 0 receive path
void hal_pin_nss(u1_t val);   // SPI chip select, 0 selects the radio
void hal_pin_rst(u1_t val);   // 0 or 1 drives the reset line, 2 releases it
u1_t hal_spi(u1_t out);       // one byte each way on SPI1
