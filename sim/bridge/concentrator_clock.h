// The concentrator's clock as the protocol sees it: `tmst`, a 32-bit count
// of microseconds that wraps every 71.6 minutes. The gateway stamps each
// frame it hears with it, and the server names the moment to send a frame by
// it, so a server computes RX1 as tmst + 1 000 000 whatever the wrap. The
// simulated gateway's counter is the simulated time in microseconds plus the
// value it had at the start (0 on a concentrator just started).
#pragma once

#include <cstdint>

#include "clock.h"

namespace bridge {

inline constexpr sim::cycles_t CYCLES_PER_US = sim::CPU_HZ / 1'000'000;

inline uint32_t tmst_at(sim::cycles_t t, uint32_t start)
{
    return static_cast<uint32_t>(start + t / CYCLES_PER_US);
}

// How far `target` lies after `now` on the wrapping counter, in
// microseconds: negative when it has passed. Only the nearer reading counts,
// so a value more than half a wrap (35.8 minutes) ahead reads as passed.
inline int64_t tmst_ahead_us(uint32_t target, uint32_t now)
{
    return static_cast<int32_t>(target - now);
}

}  // namespace bridge
