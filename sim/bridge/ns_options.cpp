/*
 * Turns the pelago-ns command line into NsOptions, or into the first message saying what is wrong.
 * parse_ns_options walks argv, sets help for -h/--help and otherwise hands each option and the
 * argument after it to set_option. set_option checks the value with the helpers here
 * (parse_duration, parse_ns_downlink with split and parse_hex, parse_eui, the gateway plan lookup)
 * and stores it. Parsing stops at the first error. When it succeeds and no gateway was named, the
 * default gateway is added. ns_usage holds the help text main prints.
 */
#include "ns_options.h"

#include <charconv>

namespace bridge {

namespace {

// The longest run: a day of wall clock.
constexpr double MAX_DURATION_S = 86400.0;
// Highest application port --downlink accepts; the lowest is 1.
constexpr int MAX_APP_PORT = 223;

// Two hex digits per byte, either case: "CAfe" gives 0xCA, 0xFE. An odd length or any non-hex
// character refuses the whole text; an empty text gives no bytes.
std::optional<sim::Bytes> parse_hex(const std::string& text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    sim::Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        // ptr must reach the end of the pair, so a pair like "5G", where from_chars stops after
        // one digit, is refused.
        if (ec != std::errc{} || ptr != text.data() + i + 2) {
            return std::nullopt;
        }
        bytes.push_back(b);
    }
    return bytes;
}

// "90s", "15m", "2h": a positive whole number and its unit.
std::optional<double> parse_duration(const std::string& text)
{
    // A number and a unit need at least two characters.
    if (text.size() < 2) {
        return std::nullopt;
    }
    const char unit = text.back();
    // An unknown unit leaves scale at 0, which is refused below together with the other failures.
    const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : 0;
    unsigned value = 0;
    const char* end = text.data() + text.size() - 1;
    // Parses everything but the unit: "15m" reads 15 and scales to 900 s. "1.5h" stops at the dot,
    // so ptr misses end and it is refused. "0s" is refused as zero and "25h" (90000 s) as more
    // than a day.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (scale == 0 || ec != std::errc{} || ptr != end || value == 0 || value * scale > MAX_DURATION_S) {
        return std::nullopt;
    }
    return value * scale;
}

// Every separator splits, so "a::b" gives "a", "" and "b", a trailing ':' gives an empty last
// part, and text without a separator gives itself.
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Applies one option with its value and returns the message for a bad value, or an empty string.
// --gateway-eui and --downlink append, so they can repeat; the others overwrite, so the last one
// given counts.
std::string set_option(NsOptions& o, const std::string& name, const std::string& value)
{
    if (name == "--listen") {
        o.listen = value;
    } else if (name == "--gateway-eui") {
        const std::optional<Eui> eui = parse_eui(value);
        if (!eui) {
            return "--gateway-eui takes 16 hex digits (the EUI as gateways print it), not '" + value + "'";
        }
        o.gateways.push_back(*eui);
    } else if (name == "--duration") {
        // Assigned before the check, but a refused value ends parsing with an error anyway.
        o.duration_s = parse_duration(value);
        if (!o.duration_s) {
            return "--duration takes a whole number and s, m or h (at most a day), e.g. 10m, not '" + value + "'";
        }
    } else if (name == "--downlink") {
        std::optional<sim::DownlinkRequest> d = parse_ns_downlink(value);
        if (!d) {
            return "--downlink takes PORT:HEX[:confirmed][:rx2] (port 1-223, up to 51 bytes), not '" + value + "'";
        }
        o.downlinks.push_back(*d);
    } else if (name == "--join-window") {
        if (value != "rx1" && value != "rx2") {
            return "--join-window takes rx1 or rx2, not '" + value + "'";
        }
        o.join_window = value == "rx1" ? sim::JoinWindow::Rx1 : sim::JoinWindow::Rx2;
    } else if (name == "--gateway-plan") {
        sim::PlanParse p = sim::gateway_plan_named(value);
        if (!p.plan) {
            return "--gateway-plan takes eu868-8, any or a plan file: " + p.error;
        }
        o.plan = std::move(*p.plan);
    } else {
        return "unknown option '" + name + "' (--help lists them)";
    }
    return "";
}

}  // namespace

// Splits on ':' into port, hex and up to two flags. The flags may come in either order but each
// only once, since the first sets what the second would test. "10:CAFE:rx2:confirmed" gives port
// 10, two bytes, confirmed, in RX2; "10:CAFE:rx2:rx2" and "0:CAFE" are refused.
std::optional<sim::DownlinkRequest> parse_ns_downlink(const std::string& text)
{
    // The smallest EU868 maximum payload (DR0-2): fits every window.
    constexpr std::size_t MAX_PAYLOAD = 51;
    std::vector<std::string> parts = split(text, ':');
    if (parts.size() < 2 || parts.size() > 4) {
        return std::nullopt;
    }
    sim::DownlinkRequest d;
    for (std::size_t i = 2; i < parts.size(); ++i) {
        if (parts[i] == "confirmed" && !d.confirmed) {
            d.confirmed = true;
        } else if (parts[i] == "rx2" && d.window != sim::JoinWindow::Rx2) {
            d.window = sim::JoinWindow::Rx2;
        } else {
            return std::nullopt;
        }
    }
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), port);
    const std::optional<sim::Bytes> payload = parse_hex(parts[1]);
    // The port must be read in full: "1x" fails at ptr, and 0 or 224 are out of range.
    if (ec != std::errc{} || ptr != parts[0].data() + parts[0].size() || port < 1 || port > MAX_APP_PORT ||
        !payload || payload->size() > MAX_PAYLOAD) {
        return std::nullopt;
    }
    d.port = static_cast<uint8_t>(port);
    d.payload = *payload;
    return d;
}

NsParse parse_ns_options(int argc, const char* const* argv)
{
    NsParse r;
    // argv[0] is the program name. Every option but -h/--help takes the next argument as its
    // value, whatever it looks like: "--listen --help" sets listen to "--help".
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            r.options.help = true;
            continue;
        }
        // A last argument with no value is named as missing its value when it looks like an
        // option, and as unknown otherwise.
        if (i + 1 >= argc) {
            r.error = name.starts_with("--") ? name + " needs a value" : "unknown argument '" + name + "'";
            return r;
        }
        r.error = set_option(r.options, name, argv[++i]);
        if (!r.error.empty()) {
            return r;
        }
    }
    // The default gateway is served only when no --gateway-eui was given.
    if (r.options.gateways.empty()) {
        r.options.gateways.push_back(*parse_eui(DEFAULT_GATEWAY_EUI));
    }
    return r;
}

const char* ns_usage()
{
    // Printed verbatim by main for -h/--help; the option names and limits it lists are the ones
    // set_option and parse_ns_downlink check.
    return R"(usage: pelago-ns [options]

The project's network server (join, sessions, ADR, MAC commands, downlinks)
for the device of this build (PELAGO_APPEUI, PELAGO_DEVEUI, PELAGO_DEVKEY),
listening for gateways that speak the UDP packet-forwarder protocol
(version 2): a gateway on a desk, or pelago-sim --gateway-bridge.

  --listen HOST:PORT      where to listen (default 127.0.0.1:1700; port 0:
                          any free port, printed at the start; 0.0.0.0:1700
                          for a gateway on the network)
  --gateway-eui HEX       a gateway to serve, 16 hex digits (repeatable;
                          default 0250454C41474F01, pelago-sim's); datagrams
                          of any other gateway are dropped
  --downlink SPEC         application data for the device, one per uplink in
                          order: PORT:HEX[:confirmed][:rx2] (port 1-223, up to
                          51 bytes; RX1 unless rx2)
  --join-window rx1|rx2   where join accepts go (default rx1)
  --gateway-plan PLAN     the gateway's channels, for the join accept's
                          CFList and ADR: eu868-8 (default), any, or a file
  --duration D            stop after D of wall time (s, m or h); default:
                          at Ctrl-C or SIGTERM
  -h, --help              this text

It prints a line for each gateway that opens its way down, each join, uplink
(with its MIC checked), downlink and TX_ACK, and a summary when it stops.
)";
}

}  // namespace bridge
