// The gateway bridge's part of the summary (--gateway-bridge): the
// packet-forwarder protocol's counts (datagrams, acknowledgements and those
// lost, TX_ACK by error) and how far the run fell behind the wall clock.
#pragma once

#include <cstdio>
#include <string>

#include "gateway_bridge.h"

namespace report {

struct BridgeSummary {
    std::string server;               // as given, and the address it resolved to
    bridge::BridgeCounts counts;
};

void print_bridge_summary(std::FILE* out, const BridgeSummary& b);
std::string bridge_summary_json(const BridgeSummary& b);

}  // namespace report
