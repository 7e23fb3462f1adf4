// A run in text for failure messages: times in simulated seconds from the
// start of the board (and board ticks for events), frames with their
// channel and size, in the order they happened.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "harness.h"

namespace systest {

namespace {

// Turns a RunResult into a multi-line text report: describe() writes the error (if any), the
// tick-to-cycle time base, then events, air frames, device receptions and the network's records,
// each section headed by its count. Every row goes through line(), which formats printf-style and
// appends a newline. Times go through seconds(), which divides simulated cycles by CPU_HZ.
// modulation(), answers() and faults() build sub-strings that are spliced into rows through %s.
void line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void line(std::string& out, const char* format, ...)
{
    // A row longer than 255 characters is cut at that length by vsnprintf; it does not overflow
    // the buffer.
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out += buffer;
    out += '\n';
}

double seconds(sim::cycles_t c)
{
    // With CPU_HZ at 72 MHz, 144 000 000 cycles prints as 2.000000 s.
    return double(c) / double(sim::CPU_HZ);
}

const char* sender(const RunResult& r, int node)
{
    // The device is checked first. Each label is seven characters wide so the columns after it
    // line up.
    if (node == r.device_node) {
        return "device ";
    }
    return node == r.gateway_node ? "gateway" : "other  ";
}

void describe_events(const RunResult& r, std::string& out)
{
    line(out, "events (%zu):", r.events.size());
    for (const Event& e : r.events) {
        line(out, "  %11.6f s  tick %-10ld %s", seconds(e.at), long(e.tick), event_name(e.ev));
    }
}

// "SF7/125 kHz" for LoRa, "FSK" for the other modem.
std::string modulation(bool lora, int sf, int bw_hz)
{
    // The bandwidth is divided as an integer, so 125000 Hz with SF7 gives "SF7/125 kHz".
    return lora ? "SF" + std::to_string(sf) + "/" + std::to_string(bw_hz / 1000) + " kHz" : "FSK";
}

void describe_air(const RunResult& r, std::string& out)
{
    line(out, "air (%zu frames):", r.air.size());
    for (const sim::Transmission& t : r.air) {
        // An empty payload prints 0x00 as its first byte instead of indexing into an empty vector.
        // Frames marked cut get a trailing CUT.
        line(out, "  %11.6f s .. %11.6f s  %s %8.3f MHz %s%s  %2zu bytes, first 0x%02X%s", seconds(t.start),
             seconds(t.end), sender(r, t.source), t.freq_hz / 1e6, modulation(t.lora, t.sf, t.bw_hz).c_str(),
             t.iq_inverted ? " IQ-inv" : "", t.payload.size(), t.payload.empty() ? 0u : unsigned{t.payload[0]},
             t.cut ? "  CUT" : "");
    }
}

void describe_receptions(const RunResult& r, std::string& out)
{
    line(out, "device receptions (%zu):", r.receptions.size());
    for (const sim::Sx1276::RxRecord& x : r.receptions) {
        // A reception that never ended (sim::NEVER) prints -1.000000 as its end time.
        const double end = x.end == sim::NEVER ? -1.0 : seconds(x.end);
        line(out, "  %11.6f s .. %11.6f s  %s %8.3f MHz %s%s  %d symbols%s", seconds(x.start), end,
             x.single ? "single    " : "continuous", x.freq_hz / 1e6, modulation(x.lora, x.sf, x.bw_hz).c_str(),
             x.iq_inverted ? " IQ-inv" : "", x.timeout_symbols, x.received ? "  RECEIVED" : "");
    }
}

// The device's MAC answers as command:arguments in hex, e.g. "05:03 06:ff0a".
std::string answers(const sim::Uplink& u)
{
    std::string out;
    // Holds two hex digits plus the terminating NUL.
    char hex[4];
    for (const sim::MacCommand& c : u.answers) {
        std::snprintf(hex, sizeof hex, "%02x", c.cid);
        // Every command after the first is preceded by a space, and each CID is followed by a
        // colon. For example, CID 0x05 with args {0x03} then CID 0x06 with {0xff, 0x0a} gives
        // "05:03 06:ff0a"; a command with no args leaves just "05:".
        out += (out.empty() ? "" : " ") + std::string(hex) + ":";
        for (uint8_t b : c.args) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            out += hex;
        }
    }
    return out;
}

// The faults a downlink played, in words.
std::string faults(const sim::DownlinkRequest& d)
{
    std::string out;
    if (d.raw) {
        out += "  RAW";
    }
    if (d.replay_last) {
        out += "  REPLAY";
    }
    if (d.dev_addr) {
        out += "  OTHER-DEVADDR";
    }
    if (d.bad_mic) {
        out += "  BAD-MIC";
    }
    // mhdr and fopts_len are optionals; each is dereferenced only when set, and each adds a tag
    // only then.
    if (d.mhdr) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", *d.mhdr);
        out += "  MHDR=" + std::string(hex);
    }
    if (d.fopts_len) {
        out += "  FOPTSLEN=" + std::to_string(*d.fopts_len);
    }
    // A skip of zero adds nothing. Any other value, including a negative one, is shown after
    // "FCNT+".
    if (d.fcnt_skip != 0) {
        out += "  FCNT+" + std::to_string(d.fcnt_skip);
    }
    return out;
}

void describe_network(const RunResult& r, std::string& out)
{
    line(out, "join requests (%zu):", r.join_requests.size());
    for (const sim::JoinRequestSeen& j : r.join_requests) {
        line(out, "  %11.6f s  DevNonce 0x%04X  %s", seconds(j.rx.time), j.dev_nonce, sim::to_string(j.status));
    }
    line(out, "accepts (%zu):", r.accepts.size());
    for (const sim::AcceptSent& a : r.accepts) {
        line(out, "  %11.6f s  %s  %zu bytes%s", seconds(a.start), sim::to_string(a.window), a.bytes.size(),
             a.corrupted ? "  SPOILT" : "");
    }
    line(out, "data frames (%zu):", r.data_frames.size());
    for (const sim::DataFrameSeen& d : r.data_frames) {
        line(out, "  %11.6f s  DR%d  %s", seconds(d.rx.time), d.rx.dr, sim::to_string(d.status));
    }
    line(out, "uplinks (%zu):", r.uplinks.size());
    for (const sim::Uplink& u : r.uplinks) {
        line(out, "  %11.6f s  FCnt %u%s%s  answers [%s]%s", seconds(u.rx.time), u.fcnt,
             u.confirmed ? " confirmed" : "", u.ack ? " ACK" : "", answers(u).c_str(),
             u.answers_truncated ? " TRUNCATED" : "");
    }
    line(out, "downlinks (%zu):", r.downlinks.size());
    for (const sim::DownlinkSent& d : r.downlinks) {
        line(out, "  %11.6f s  %s  FCnt %u  %zu bytes%s%s", seconds(d.start), sim::to_string(d.window), d.fcnt,
             d.bytes.size(), d.auto_ack ? "  AUTO-ACK" : "", faults(d.request).c_str());
    }
}

} // namespace

const char* event_name(ev_t ev)
{
    // Each listed event maps to its own name. Any other value falls out of the switch and gets
    // "EV_?".
    switch (ev) {
    case EV_SCAN_TIMEOUT: return "EV_SCAN_TIMEOUT";
    case EV_BEACON_FOUND: return "EV_BEACON_FOUND";
    case EV_BEACON_MISSED: return "EV_BEACON_MISSED";
    case EV_BEACON_TRACKED: return "EV_BEACON_TRACKED";
    case EV_JOINING: return "EV_JOINING";
    case EV_JOINED: return "EV_JOINED";
    case EV_RFU1: return "EV_RFU1";
    case EV_JOIN_FAILED: return "EV_JOIN_FAILED";
    case EV_REJOIN_FAILED: return "EV_REJOIN_FAILED";
    case EV_TXCOMPLETE: return "EV_TXCOMPLETE";
    case EV_LOST_TSYNC: return "EV_LOST_TSYNC";
    case EV_RESET: return "EV_RESET";
    case EV_RXCOMPLETE: return "EV_RXCOMPLETE";
    case EV_LINK_DEAD: return "EV_LINK_DEAD";
    case EV_LINK_ALIVE: return "EV_LINK_ALIVE";
    case EV_SCAN_FOUND: return "EV_SCAN_FOUND";
    case EV_TXSTART: return "EV_TXSTART";
    }
    return "EV_?";
}

std::string describe(const RunResult& r)
{
    // The leading newline starts the report on a line of its own, apart from the text before it in
    // a failure message.
    std::string out = "\n";
    if (!r.error.empty()) {
        line(out, "error: %s", r.error.c_str());
    }
    // This line gives the reference point for cycle_of_tick and tick_at: the cycle at which tick
    // edge_tick began.
    line(out, "time base: tick %u began at %.6f s", r.edge_tick, seconds(r.edge_cycle));
    // The sections appear in a fixed order: events, air, receptions, then the network's join
    // requests, accepts, data frames, uplinks and downlinks.
    describe_events(r, out);
    describe_air(r, out);
    describe_receptions(r, out);
    describe_network(r, out);
    return out;
}

} // namespace systest
