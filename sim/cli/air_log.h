// The air as JSON lines: one object per frame with its simulated times,
// direction, radio settings and bytes, for scripts and for reading by eye.
#pragma once

#include <string>
#include <vector>

#include "air.h"

namespace cli {

// One frame's line, without the line end.
std::string air_log_line(const sim::Transmission& t, bool uplink);

bool write_air_log(const std::string& path, const std::vector<const sim::Transmission*>& frames, int device_node,
                   std::string& err);

}  // namespace cli
