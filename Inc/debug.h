// The serial console on USART1 and the status LED: progress text for a
// person at a terminal and the name of each MAC event, shown on the display
// as well. Output only; every byte is sent before the call returns.
#pragma once

#include "oskelo.h"

// LED off, then the start-up banner.
void debug_init();
// LED on for a nonzero low byte of `val`, off otherwise.
void debug_led(int val);
void debug_char(char c);
// Two upper-case hex digits, high nibble first.
void debug_hex(u1_t b);
// Eight upper-case hex digits, most significant first.
void debug_uint(u4_t v);
// The bytes of `str` up to its terminating zero.
void debug_str(const char* str);
// `label`, `val` as by debug_uint, then a line end.
void debug_val(const char* label, u4_t val);
// `label`, then an EUI held as it travels (least significant byte first)
// in 16 hex digits most significant first, as EUIs are printed and
// registered, then a line end.
void debug_eui(const char* label, const u1_t* eui);
// The event's name and a line end on the console; the name alone on the
// display, which is cleared first.
void debug_event(int ev);
