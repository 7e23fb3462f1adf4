// The frames the capture writers record: every frame that started on the
// air before the run ended, in order of start (the air's log is in order
// of transmit, and the gateway books its answers seconds ahead).
#pragma once

#include <vector>

#include "air.h"

namespace report {

std::vector<const sim::Transmission*> frames_started_before(const sim::Air& air, sim::cycles_t end);

// A frame the device sent; every other one came from the network.
inline bool is_uplink(const sim::Transmission& t, int device_node)
{
    return t.source == device_node;
}

inline double cycles_to_us(sim::cycles_t c)
{
    return double(c) / double(sim::CPU_HZ / 1'000'000);
}

}  // namespace report
