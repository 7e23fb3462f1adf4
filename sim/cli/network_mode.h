// The networks of --network, as node settings: the gateway's scenario for
// each mode. The node seeds the scenario's draws from --seed.
#pragma once

#include "node.h"
#include "options.h"

namespace cli {

// Share of the data frames a hostile network answers with a hostile
// downlink: often enough to see several in ten minutes.
inline constexpr double HOSTILE_RATE = 0.4;

sim::NodeConfig node_config(const Options& o);

const char* network_name(NetworkMode m);

}  // namespace cli
