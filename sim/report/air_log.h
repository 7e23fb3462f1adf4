// The air as JSON lines: one object per frame with its simulated times,
// direction, radio settings and bytes, for scripts and for reading by eye,
// and for the device's frames whether the gateway heard them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "air.h"
#include "gateway.h"

namespace report {

// What the gateway made of a frame: heard, not heard and why, or nothing
// (a downlink, or a frame still on the air when the run ended).
struct GatewayVerdict {
    bool judged = false;
    std::optional<sim::Unheard> unheard;
};

// One frame's line, without the line end.
std::string air_log_line(const sim::Transmission& t, bool uplink, const GatewayVerdict& verdict = {});

// `unheard`: the gateway's record; `end`: when the run ended.
bool write_air_log(const std::string& path, const std::vector<const sim::Transmission*>& frames, int device_node,
                   const std::vector<sim::UnheardFrame>& unheard, sim::cycles_t end, std::string& err);

}  // namespace report
