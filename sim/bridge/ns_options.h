// The command line of pelago-ns, the project's network server listening for
// packet-forwarder gateways: where it listens, which gateways it serves, what
// it sends the device, how long it runs. Checked before it starts; a bad
// value is a message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "datagram.h"
#include "device_service.h"

namespace bridge {

inline constexpr const char* DEFAULT_LISTEN = "127.0.0.1:1700";

struct NsOptions {
    std::string listen = DEFAULT_LISTEN;
    std::vector<Eui> gateways;               // empty: the default one
    std::optional<double> duration_s;        // wall clock; none: until interrupted
    std::vector<sim::DownlinkRequest> downlinks;
    sim::JoinWindow join_window = sim::JoinWindow::Rx1;
    sim::GatewayPlan plan = sim::eu868_8_plan();
    bool help = false;
};

struct NsParse {
    NsOptions options;
    std::string error;
};

NsParse parse_ns_options(int argc, const char* const* argv);

// PORT:HEX[:confirmed][:rx2]: application data on port 1-223, in RX1 unless
// rx2 is named.
std::optional<sim::DownlinkRequest> parse_ns_downlink(const std::string& text);

const char* ns_usage();

}  // namespace bridge
