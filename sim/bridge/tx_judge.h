// What the simulated gateway makes of a txpk: the frame it puts on the air
// and when, or the TX_ACK error a concentrator gives for it. The gateway's
// radio sends from 863 to 870 MHz at 0 to 27 dBm; a frame must reach it
// early enough to be loaded into the concentrator before its start, and not
// so early that its queue would hold it for minutes; it sends one frame at a
// time; and it has no GPS, so a frame timed by GPS time cannot be sent.
#pragma once

#include <cstdint>
#include <vector>

#include "air.h"
#include "clock.h"
#include "packets.h"

namespace bridge {

inline constexpr uint32_t TX_FREQ_MIN_HZ = 863000000;
inline constexpr uint32_t TX_FREQ_MAX_HZ = 870000000;
inline constexpr int TX_POWER_MIN_DBM = 0;
inline constexpr int TX_POWER_MAX_DBM = 27;
// Without "powe" the gateway sends at the RX1 level of the 868 MHz channels.
inline constexpr int TX_POWER_DEFAULT_DBM = 14;
// The concentrator is loaded and started this long before the frame: a
// txpk due sooner is too late.
inline constexpr int64_t TX_LEAD_US = 30'000;
// The furthest ahead the gateway queues a frame: three beacon periods,
// enough for any receive window and any ping slot.
inline constexpr int64_t TX_MAX_ADVANCE_US = 3 * 128 * 1'000'000LL;

struct TxVerdict {
    TxError error = TxError::None;
    sim::Transmission frame;      // its start set, when error is None
};

// `now` and the counter's value then; `booked`: the gateway's own frames
// still on the air or to come.
TxVerdict judge_txpk(const TxPacket& t, sim::cycles_t now, uint32_t tmst_now,
                     const std::vector<sim::Transmission>& booked);

// The frame a txpk describes, starting at `start`.
sim::Transmission frame_of(const TxPacket& t, sim::cycles_t start);

}  // namespace bridge
