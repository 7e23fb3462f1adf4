/*
 * Turns a frame's modulation settings into durations in clock cycles and into the receiver's rules
 * for preamble lock, low data rate and demodulation floor. LoRa times go through
 * quarter_symbols_cycles, which counts in quarter symbols so the 4.25 sync symbols stay an
 * integer. FSK times go through periods_to_cycles, one period per bit. preamble_unit_cycles and
 * preamble_end feed catches_preamble, which decides from when a receiver must have been listening.
 */
#include "lora_timing.h"

#include <algorithm>

namespace sim {

namespace {

// 2^sf / bw seconds, times `quarters` / 4, in cycles, rounded to nearest.
cycles_t quarter_symbols_cycles(uint64_t quarters, int sf, int bw_hz)
{
    // quarters * 2^sf * CPU_HZ over 4 * bw, rounded to nearest by adding half the divisor. For
    // example, quarters 4, SF7 and 125 kHz give 512 / 500000 s, a 1.024 ms symbol.
    const uint64_t num = (quarters << sf) * CPU_HZ;
    const uint64_t den = 4 * static_cast<uint64_t>(bw_hz);
    return (num + den / 2) / den;
}

cycles_t fsk_bytes_cycles(uint64_t bytes, uint32_t bitrate)
{
    // Eight bits per byte, one bit period each.
    return periods_to_cycles(8 * bytes, bitrate);
}

} // namespace

cycles_t lora_symbol_cycles(int sf, int bw_hz)
{
    return quarter_symbols_cycles(4, sf, bw_hz);
}

int lora_payload_symbols(const Transmission& frame)
{
    const int sf = frame.sf;
    const int de = frame.low_data_rate ? 1 : 0;
    // The datasheet's 8*PL - 4*SF + 28 + 16*CRC - 20*IH. For 10 bytes at SF7 with a CRC and an
    // explicit header: 80 - 28 + 28 + 16 = 96 bits.
    const int bits = 8 * static_cast<int>(frame.payload.size()) - 4 * sf + 28 + (frame.crc ? 16 : 0) -
                     (frame.implicit_header ? 20 : 0);
    const int per_block = 4 * (sf - 2 * de);
    // Rounds up to whole blocks: 96 bits over 28 per block gives 4 blocks, so 8 + 4 * 5 = 28
    // symbols at 4/5. Zero or negative bits leave only the 8 fixed symbols.
    const int blocks = bits > 0 ? (bits + per_block - 1) / per_block : 0;
    return 8 + blocks * (frame.cr + 4);
}

cycles_t air_time_cycles(const Transmission& frame)
{
    if (!frame.lora) {
        // The 2 is the CRC, counted whatever `crc` says.
        const uint64_t bytes = frame.preamble_bytes + frame.sync_bytes + (frame.length_byte ? 1 : 0) +
                               frame.payload.size() + 2;
        return fsk_bytes_cycles(bytes, frame.bitrate);
    }
    // Preamble plus 4.25 symbols of sync word and start-of-frame delimiter.
    const uint64_t quarters = 4 * (uint64_t{frame.preamble_symbols} + lora_payload_symbols(frame)) + 17;
    return quarter_symbols_cycles(quarters, frame.sf, frame.bw_hz);
}

cycles_t preamble_unit_cycles(const Transmission& frame)
{
    return frame.lora ? lora_symbol_cycles(frame.sf, frame.bw_hz) : fsk_bytes_cycles(1, frame.bitrate);
}

cycles_t preamble_end(const Transmission& frame)
{
    const uint64_t units = frame.lora ? frame.preamble_symbols : frame.preamble_bytes;
    return frame.start + units * preamble_unit_cycles(frame);
}

bool catches_preamble(const Transmission& frame, cycles_t listening_since, int units)
{
    // A negative unit count is taken as zero, so any listening up to preamble_end qualifies.
    const cycles_t need = static_cast<cycles_t>(std::max(units, 0)) * preamble_unit_cycles(frame);
    const cycles_t end = preamble_end(frame);
    // A preamble shorter than the detector needs is caught only from its start.
    const cycles_t latest = end - std::min(need, end - frame.start);
    return listening_since <= latest;
}

bool lora_needs_low_data_rate(int sf, int bw_hz)
{
    // SF11 at 125 kHz gives 2048 / 125000 s = 16.384 ms and qualifies; SF10 gives 8.192 ms and
    // does not.
    return lora_symbol_cycles(sf, bw_hz) >= ms_to_cycles(16);
}

double lora_demod_floor_db(int sf)
{
    // SF12 gives -7.5 - 2.5 * 5 = -20 dB.
    return -7.5 - 2.5 * (sf - 7);
}

} // namespace sim
