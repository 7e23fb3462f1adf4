// Air time of LoRa and FSK frames by the radio chip's datasheet formulas,
// and the rules a receiver applies to a frame: when it locks on the
// preamble, and how weak a LoRa frame may be and still be demodulated.
#pragma once

#include <cstddef>

#include "air.h"
#include "clock.h"

namespace sim {

// Duration of one LoRa symbol, 2^SF / BW, in cycles.
cycles_t lora_symbol_cycles(int sf, int bw_hz);
// Number of payload symbols (header, payload, CRC), coding included.
int lora_payload_symbols(const Transmission& frame);
// LoRa: preamble + 4.25 sync symbols + payload symbols.
// FSK: preamble, sync word, length byte, payload and 2-byte CRC, at the
// bit rate.
cycles_t air_time_cycles(const Transmission& frame);

// The unit a receiver counts the preamble in: a LoRa symbol or an FSK byte.
cycles_t preamble_unit_cycles(const Transmission& frame);
// When the programmed preamble is over (the LoRa sync symbols follow).
cycles_t preamble_end(const Transmission& frame);

// A LoRa receiver needs this many preamble symbols to detect and lock on a
// frame (the chip's detector works on a few symbols; the datasheet's
// minimum preamble of 6 leaves it some margin).
inline constexpr int LORA_LOCK_SYMBOLS = 4;

// The lock rule, for LoRa and FSK alike: a receiver catches a frame only
// if it was listening during at least the last `units` preamble units, that
// is from no later than preamble_end - units * unit.
bool catches_preamble(const Transmission& frame, cycles_t listening_since, int units);

// Symbols of 16 ms and longer (SF11 and SF12 at 125 kHz, SF12 at 250 kHz)
// need the low data rate optimisation: without it the receiver's clock
// drifts over a symbol. Sender and receiver must agree on it.
bool lora_needs_low_data_rate(int sf, int bw_hz);

// Lowest SNR at which a LoRa frame is demodulated: -7.5 dB at SF7, 2.5 dB
// lower per spreading factor, -20 dB at SF12.
double lora_demod_floor_db(int sf);

} // namespace sim
