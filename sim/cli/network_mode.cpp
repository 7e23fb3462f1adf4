/*
 * Turns the parsed command line into the simulated node's settings. Seed, strictness, outages,
 * session forgets, CFList and channel plan are copied as given, and then the network mode makes
 * its one change to the gateway. network_name gives each mode the word --network takes.
 */
#include "network_mode.h"

namespace cli {

sim::NodeConfig node_config(const Options& o)
{
    sim::NodeConfig c;
    c.seed = o.seed;
    c.strict = o.strict;
    c.gateway.outages = o.outages;
    c.gateway.forget_session_at = o.forget_session_at;
    c.gateway.cf_list = o.cf_list;
    c.gateway.plan = o.gateway_plan;
    c.path_loss_db = o.path_loss_db;
    switch (o.network) {
    case NetworkMode::Normal:
        break;
    case NetworkMode::Silent:
        // No accept is ever sent; without a session there are no data
        // downlinks either.
        c.gateway.join_window = sim::JoinWindow::None;
        break;
    case NetworkMode::Lossy:
        c.gateway.uplink_loss = o.loss;
        break;
    case NetworkMode::Hostile:
        c.gateway.hostile_rate = HOSTILE_RATE;
        break;
    }
    return c;
}

const char* network_name(NetworkMode m)
{
    switch (m) {
    case NetworkMode::Normal: return "normal";
    case NetworkMode::Silent: return "silent";
    case NetworkMode::Lossy: return "lossy";
    case NetworkMode::Hostile: return "hostile";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

}  // namespace cli
