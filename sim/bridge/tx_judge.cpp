/*
 * Turns a txpk into either a refusal or a timed frame. judge_txpk checks the GPS flag, the
 * frequency, the power and, for a timed frame, how far ahead its counter value lies. It then
 * builds the frame with frame_of and refuses it if its air time overlaps any booked frame. The
 * checks run in that order, so a packet wrong in several ways gets the first error.
 */
#include "tx_judge.h"

#include "concentrator_clock.h"
#include "lora_timing.h"

namespace bridge {

namespace {

constexpr uint8_t PUBLIC_SYNC_WORD = 0x34;
constexpr int LORA_125_KHZ = 125;

// A verdict with only its error set; its frame stays default-built.
TxVerdict refused(TxError e)
{
    TxVerdict v;
    v.error = e;
    return v;
}

bool overlaps(const sim::Transmission& a, sim::cycles_t start, sim::cycles_t end)
{
    // The intervals are half-open: a booked frame over [100, 200) and a new one over [200, 300) do
    // not overlap, since 200 < 200 fails.
    return a.start < end && start < a.end;
}

}  // namespace

sim::Transmission frame_of(const TxPacket& t, sim::cycles_t start)
{
    sim::Transmission f;
    f.start = start;
    f.freq_hz = t.freq_hz;
    f.power_dbm = t.powe_dbm.value_or(TX_POWER_DEFAULT_DBM);
    f.crc = !t.ncrc;
    f.payload = t.data;
    if (!t.mod.lora) {
        f.lora = false;
        f.bitrate = t.mod.bitrate;
        f.preamble_bytes = static_cast<uint16_t>(t.prea);
        f.sync_bytes = 3;
        f.length_byte = true;
        return f;
    }
    f.lora = true;
    f.sf = t.mod.sf;
    f.bw_hz = t.mod.bw_khz * 1000;
    // Reads the digit after "4/": "4/5" gives 1 and "4/8" gives 4.
    f.cr = t.codr[2] - '4';
    f.implicit_header = false;
    // The concentrator sets the optimisation its rate requires.
    f.low_data_rate = f.sf >= 11 && t.mod.bw_khz == LORA_125_KHZ;
    f.iq_inverted = t.ipol;
    f.preamble_symbols = static_cast<uint16_t>(t.prea);
    f.sync_word = PUBLIC_SYNC_WORD;
    return f;
}

TxVerdict judge_txpk(const TxPacket& t, sim::cycles_t now, uint32_t tmst_now,
                     const std::vector<sim::Transmission>& booked)
{
    if (t.gps_time) {
        return refused(TxError::GpsUnlocked);
    }
    if (t.freq_hz < TX_FREQ_MIN_HZ || t.freq_hz > TX_FREQ_MAX_HZ) {
        return refused(TxError::TxFreq);
    }
    // A missing power takes the same default here as in frame_of, so the value checked is the
    // value sent.
    const int power = t.powe_dbm.value_or(TX_POWER_DEFAULT_DBM);
    if (power < TX_POWER_MIN_DBM || power > TX_POWER_MAX_DBM) {
        return refused(TxError::TxPower);
    }
    // The counter ticks whole microseconds: a frame starts on one.
    const sim::cycles_t tick = now - now % CYCLES_PER_US;
    // An immediate frame starts at now itself, unrounded. A timed one starts whole microseconds
    // after the tick: 40000 µs ahead puts it 40000 µs after the microsecond that now falls in.
    sim::cycles_t start = now;
    if (!t.imme) {
        // Only timed frames read tmst, so a txpk without imme must carry one.
        const int64_t ahead = tmst_ahead_us(*t.tmst, tmst_now);
        if (ahead < TX_LEAD_US) {
            return refused(TxError::TooLate);
        }
        if (ahead > TX_MAX_ADVANCE_US) {
            return refused(TxError::TooEarly);
        }
        start = tick + static_cast<sim::cycles_t>(ahead) * CYCLES_PER_US;
    }
    TxVerdict v;
    v.frame = frame_of(t, start);
    const sim::cycles_t end = start + sim::air_time_cycles(v.frame);
    for (const sim::Transmission& b : booked) {
        if (overlaps(b, start, end)) {
            return refused(TxError::CollisionPacket);
        }
    }
    return v;
}

}  // namespace bridge
