// How the device's link to the network went over a run, for the summary:
// the data rates its uplinks went on the air at, how well the gateway heard
// them against what their rate needs, what ADR asked and the device took,
// and whether the device gave the link up (its console's EV_LINK_DEAD lines)
// and sent rejoin requests. Read from the records of the gateway, the network
// server and the console's far end, never from the firmware's state.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "clock.h"
#include "link_record.h"
#include "node.h"

namespace report {

using sim::SnrMargin;
using sim::UPLINK_DRS;

struct LinkSummary {
    // The frames the summary counts as uplinks (data frames, and the rejoin
    // requests the device sends in place of one), by EU868 data rate;
    // another_rate: a modulation no EU868 uplink rate has.
    std::array<uint64_t, UPLINK_DRS> uplinks_by_dr{};
    uint64_t uplinks_another_rate = 0;
    std::optional<SnrMargin> snr_margin;   // none: nothing heard at a LoRa rate
    // LinkADRReq in downlinks the network server built (queued and hostile
    // ones included), and the device's answers: acknowledged with all three
    // bits (channel mask, data rate, power), or refused.
    uint64_t link_adr_sent = 0;
    uint64_t link_adr_acked = 0;
    uint64_t link_adr_refused = 0;
    uint64_t link_dead = 0;                // EV_LINK_DEAD lines on the console
    uint64_t rejoin_requests = 0;          // heard by the gateway and dropped
};

LinkSummary link_summary(sim::Node& node);

// Lines of the summary, in its layout.
void print_link_summary(std::FILE* out, const LinkSummary& s);

// Fields of the summary's JSON object, each with its leading comma.
std::string link_summary_json(const LinkSummary& s);

// Lines of `console` (CR LF or LF ended) that read exactly `line`.
uint64_t count_console_lines(const std::string& console, const std::string& line);

}  // namespace report
