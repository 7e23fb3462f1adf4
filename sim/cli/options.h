// The command line of pelago-sim: what the user asks for, checked before
// anything is simulated. A bad option or value is a message, never a
// half-configured run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "gateway.h"
#include "network_server.h"

namespace cli {

enum class OledMode { Ascii, Png, None };
enum class NetworkMode { Normal, Silent, Lossy, Hostile };

struct Options {
    sim::cycles_t duration = sim::sec_to_cycles(10 * 60);
    uint64_t seed = 1;
    std::string pcap;           // empty: none
    std::string air_log;
    std::string summary_json;
    std::string session_keys;   // secrets: written only when asked for
    std::string power_profile;  // PNG of the supply current; empty: none
    std::string power_csv;      // the supply current as CSV; empty: none
    double battery_mah = 2600.0;  // for the battery life: two AA cells
    OledMode oled = OledMode::Ascii;
    std::string png_dir;
    NetworkMode network = NetworkMode::Normal;
    double loss = 0.0;          // lossy:P
    bool realtime = false;
    bool quiet = false;
    bool console_time = false;
    bool strict = false;        // the first rule violation ends the run, failed
    bool help = false;
    // Queued on the gateway before the run: sent in RX1 of the next uplinks,
    // one each, in order.
    std::vector<sim::DownlinkRequest> downlinks;
    // Spans in which the gateway is down, each inside the run.
    std::vector<sim::Outage> outages;
    // Times at which the network server loses the device's session.
    std::vector<sim::cycles_t> forget_session_at;
    // Join accepts carry a CFList; without, the server adds the gateway's
    // channels by NewChannelReq.
    bool cf_list = true;
    // The gateway's channels and rates: eu868-8, any, or from a file.
    sim::GatewayPlan gateway_plan = sim::eu868_8_plan();
    // Between the device and the gateway; none: the air's default.
    std::optional<double> path_loss_db;
    // --image: the flashable image run instruction by instruction on the
    // emulated core; empty: the firmware of this host build.
    std::string image;
    // --gateway-bridge HOST:PORT: the gateway forwards to this network
    // server over the UDP packet-forwarder protocol, in real time; empty:
    // the simulated network. --gateway-eui: the gateway's EUI there.
    std::string gateway_bridge;
    std::string gateway_eui;
};

// The image --image runs when given no file: the target build's of this tree.
const char* default_image();

struct ParseResult {
    Options options;
    std::string error;          // empty when the command line is good
};

ParseResult parse_options(int argc, const char* const* argv);

// "90s", "15m", "2h", "30d": a positive whole number and its unit.
std::optional<sim::cycles_t> parse_duration(std::string_view text);

// "12h+3h": when the outage starts (0 allowed, "0s") and how long it lasts,
// both in the form of --duration.
std::optional<sim::Outage> parse_outage(std::string_view text);

const char* usage();

}  // namespace cli
