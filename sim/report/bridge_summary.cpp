/*
 * Reports the gateway bridge's counters in two forms, aligned text lines on a stream and one JSON
 * object. Both forms read the same BridgeSummary, with the forwarder's protocol counts nested
 * inside the bridge counts. Both list the TX_ACK results by looping over every TxError index below
 * TX_ERRORS and naming each one.
 */
#include "bridge_summary.h"

#include <cstdio>

namespace report {

namespace {

// Quotes text as a JSON string, putting a backslash before each double quote and each backslash.
std::string json_text(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

void print_bridge_summary(std::FILE* out, const BridgeSummary& b)
{
    const bridge::BridgeCounts& c = b.counts;
    const bridge::ForwarderCounts& p = c.protocol;
    // Widens each count to unsigned long long so that it matches %llu whatever type uint64_t is on
    // the platform.
    const auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::fprintf(out, "  gateway bridge     %s\n", b.server.c_str());
    std::fprintf(out, "  datagrams          %llu sent, %llu received (%llu unreadable)\n", u(p.datagrams_sent),
                 u(p.datagrams_received), u(p.unreadable));
    std::fprintf(out, "  PUSH_DATA          %llu (%llu frames, %llu stat reports), PUSH_ACK %llu, lost %llu\n",
                 u(p.push_data), u(p.frames_forwarded), u(p.stats), u(p.push_acks), u(p.push_acks_lost));
    std::fprintf(out, "  PULL_DATA          %llu, PULL_ACK %llu, lost %llu\n", u(p.pull_data), u(p.pull_acks),
                 u(p.pull_acks_lost));
    std::fprintf(out, "  acknowledgements   %llu late, %llu matching no token\n", u(p.acks_late), u(p.acks_unmatched));
    std::fprintf(out, "  PULL_RESP          %llu, %llu sent on the air, %llu unreadable\n", u(p.pull_resp),
                 u(c.frames_sent), u(p.txpk_unreadable));
    // This line is printed only when the count is above zero. The JSON always has the field.
    if (c.frames_over_duty_cycle > 0) {
        std::fprintf(out, "  gateway duty cycle EXCEEDED by %llu of the frames the server asked for\n",
                     u(c.frames_over_duty_cycle));
    }
    std::fprintf(out, "  TX_ACK            ");
    // Prints one name and count pair per TxError, in enum order, all on the label's line.
    for (int e = 0; e < bridge::TX_ERRORS; ++e) {
        std::fprintf(out, " %s %llu", bridge::tx_error_name(static_cast<bridge::TxError>(e)), u(p.tx_acks[e]));
    }
    // The text shows one decimal place, while the JSON shows three.
    std::fprintf(out, "\n  behind wall clock  %.1f ms at most\n", c.behind_wall_ms);
}

std::string bridge_summary_json(const BridgeSummary& b)
{
    const bridge::BridgeCounts& c = b.counts;
    const bridge::ForwarderCounts& p = c.protocol;
    // Here u turns each count into decimal text for joining into the JSON.
    const auto u = [](uint64_t v) { return std::to_string(v); };
    std::string errors = "{";
    for (int e = 0; e < bridge::TX_ERRORS; ++e) {
        // Each entry after the first is preceded by a comma: {"a":1,"b":2}.
        errors += std::string(e ? "," : "") + "\"" + bridge::tx_error_name(static_cast<bridge::TxError>(e)) + "\":" + u(p.tx_acks[e]);
    }
    errors += "}";
    char behind[32];
    std::snprintf(behind, sizeof behind, "%.3f", c.behind_wall_ms);
    // socket_errors appears only in the JSON; the text summary does not print it.
    return "{\"server\":" + json_text(b.server) + ",\"datagrams_sent\":" + u(p.datagrams_sent) + ",\"datagrams_received\":" + u(p.datagrams_received) +
           ",\"unreadable\":" + u(p.unreadable) + ",\"push_data\":" + u(p.push_data) +
           ",\"frames_forwarded\":" + u(p.frames_forwarded) + ",\"stats\":" + u(p.stats) +
           ",\"push_acks\":" + u(p.push_acks) + ",\"push_acks_lost\":" + u(p.push_acks_lost) +
           ",\"pull_data\":" + u(p.pull_data) + ",\"pull_acks\":" + u(p.pull_acks) +
           ",\"pull_acks_lost\":" + u(p.pull_acks_lost) + ",\"acks_late\":" + u(p.acks_late) +
           ",\"acks_unmatched\":" + u(p.acks_unmatched) + ",\"pull_resp\":" + u(p.pull_resp) +
           ",\"txpk_unreadable\":" + u(p.txpk_unreadable) + ",\"frames_sent\":" + u(c.frames_sent) +
           ",\"frames_over_duty_cycle\":" + u(c.frames_over_duty_cycle) +
           ",\"tx_ack\":" + errors + ",\"socket_errors\":" + u(c.socket_errors) + ",\"behind_wall_ms\":" + behind +
           "}";
}

}  // namespace report
