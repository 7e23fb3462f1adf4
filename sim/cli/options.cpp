/*
 * Parses pelago-sim's command line into an Options record. parse_options walks argv once: a
 * --name=value is split at the first '=', bare flags are tried first, and --image takes an
 * optional file. Every other option is looked up in a table of setters, each of which parses its
 * value and returns an error message or an empty string. The first error stops parsing. After the
 * loop, cross-option checks test outages and forget-session times against the duration, and refuse
 * simulated-network options when bridging to a real server. Times in s, m, h or d become clock
 * cycles, bounded by a year.
 */
#include "options.h"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>

#include "datagram.h"

namespace cli {

namespace {

// The longest run we take: a year of simulated time.
constexpr uint64_t MAX_SECONDS = 366ull * 24 * 3600;
// Far beyond any link that still carries a frame.
constexpr double MAX_PATH_LOSS_DB = 200.0;
// A downlink's application payload: what EU868 carries at its slowest
// rates (DR0-DR2), so it fits whatever rate the window goes at.
constexpr std::size_t MAX_DOWNLINK_PAYLOAD = 51;

// Accepts only decimal digits that fill the whole text. from_chars takes no sign, space or prefix
// for an unsigned type and reports overflow past 2^64-1; each of these gives nullopt.
std::optional<uint64_t> parse_unsigned(std::string_view text)
{
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Trailing characters, as in "12x", leave ptr short of end and are refused.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// strtod needs a null-terminated string, hence the copy. The whole text must be consumed and the
// value must lie within 0 to 1 inclusive.
std::optional<double> parse_probability(std::string_view text)
{
    const std::string s(text);
    char* end = nullptr;
    const double p = std::strtod(s.c_str(), &end);
    // The negated range test also refuses NaN, since every comparison with NaN is false; "nan"
    // would otherwise pass strtod.
    if (s.empty() || end != s.c_str() + s.size() || !(p >= 0.0 && p <= 1.0)) {
        return std::nullopt;
    }
    return p;
}

// A whole number and its unit s, m, h or d, at most MAX_SECONDS.
std::optional<sim::cycles_t> parse_time(std::string_view text, bool zero_allowed)
{
    // A time needs at least one digit before its unit, so a single character is never a time.
    if (text.size() < 2) {
        return std::nullopt;
    }
    static const std::map<char, uint64_t> unit_seconds{{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    const auto unit = unit_seconds.find(text.back());
    const std::optional<uint64_t> count = parse_unsigned(text.substr(0, text.size() - 1));
    // Bounding the count by MAX_SECONDS divided by the unit keeps count times unit from
    // overflowing: with d the limit is 31622400 / 86400 = 366, so "366d" passes and "367d" does
    // not.
    if (unit == unit_seconds.end() || !count || (*count == 0 && !zero_allowed) ||
        *count > MAX_SECONDS / unit->second) {
        return std::nullopt;
    }
    // Zero only reaches here when zero_allowed is set, as for an outage start of "0s".
    return sim::sec_to_cycles(*count * unit->second);
}

// A battery's capacity in mAh: a positive number up to a million.
std::string set_battery(Options& o, std::string_view v)
{
    // strtod skips leading whitespace and reads forms such as 2.6e3, so " 2600" and "2.6e3" are
    // accepted; trailing text is not. The negated range test refuses NaN along with 0 and
    // negatives.
    const std::string text(v);
    char* end = nullptr;
    const double mah = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !(mah > 0.0 && mah <= 1e6)) {
        return "--battery takes a capacity in mAh, more than 0 and at most 1000000 (e.g. 2600), not '" + text + "'";
    }
    o.battery_mah = mah;
    return "";
}

std::string set_oled(Options& o, std::string_view v)
{
    // Only exact words are accepted. png: needs a directory name after the colon, which is kept as
    // given; check_picture_dir in preflight tests it later.
    if (v == "ascii") {
        o.oled = OledMode::Ascii;
    } else if (v == "none") {
        o.oled = OledMode::None;
    } else if (v.starts_with("png:") && v.size() > 4) {
        o.oled = OledMode::Png;
        o.png_dir = std::string(v.substr(4));
    } else {
        return "--oled takes ascii, png:DIR or none, not '" + std::string(v) + "'";
    }
    return "";
}

std::string set_network(Options& o, std::string_view v)
{
    if (v == "normal") {
        o.network = NetworkMode::Normal;
    } else if (v == "silent") {
        o.network = NetworkMode::Silent;
    } else if (v == "hostile") {
        o.network = NetworkMode::Hostile;
    } else if (v.starts_with("lossy:")) {
        const std::optional<double> p = parse_probability(v.substr(6));
        if (!p) {
            return "--network lossy:P takes a probability P from 0 to 1, not '" + std::string(v.substr(6)) + "'";
        }
        o.network = NetworkMode::Lossy;
        o.loss = *p;
    } else {
        return "--network takes normal, silent, lossy:P or hostile, not '" + std::string(v) + "'";
    }
    return "";
}

// Reads two hex digits per byte, in either case, so "CAFE" gives 0xCA, 0xFE. An odd length or any
// non-hex character fails. Empty text gives an empty vector, which callers refuse themselves where
// they must.
std::optional<sim::Bytes> parse_hex(std::string_view text)
{
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    sim::Bytes bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (ec != std::errc{} || ptr != text.data() + i + 2) {
            return std::nullopt;
        }
        bytes.push_back(b);
    }
    return bytes;
}

// PORT:HEX[:confirmed] (application data, port 0-223), mac:HEX (MAC
// commands the server lays out: on port 0 alone, up to the longest frame's
// 242 bytes) or fopts:HEX (MAC commands exactly in FOpts, at most 15 bytes).
std::string add_downlink(Options& o, std::string_view v)
{
    // The usage message is built first, since most failures below return it unchanged.
    const std::string form = "--downlink takes PORT:HEX[:confirmed] (port 0-223), mac:HEX (1-" +
                             std::to_string(sim::MAX_PORT0_COMMANDS) + " bytes) or fopts:HEX (1-15 bytes), not '" +
                             std::string(v) + "'";
    // The head is everything before the first colon: mac, fopts or a port number.
    const std::size_t colon = v.find(':');
    if (colon == std::string_view::npos) {
        return form;
    }
    const std::string_view head = v.substr(0, colon);
    std::string_view rest = v.substr(colon + 1);
    bool confirmed = false;
    // Only a trailing ":confirmed" is stripped, so "2:CAFE:confirmed" leaves rest "CAFE". For mac
    // and fopts the flag is then refused.
    if (rest.ends_with(":confirmed")) {
        confirmed = true;
        rest.remove_suffix(std::string_view(":confirmed").size());
    }
    const std::optional<sim::Bytes> bytes = parse_hex(rest);
    if (!bytes) {
        return form;
    }
    sim::DownlinkRequest d;
    d.confirmed = confirmed;
    if (head == "mac") {
        // Size is tested before emptiness, so an oversized list gets the specific message; an
        // empty list or :confirmed falls to the general one.
        if (bytes->size() > sim::MAX_PORT0_COMMANDS) {
            return "--downlink mac:...: " + std::to_string(bytes->size()) + " bytes of MAC commands, over the limit of " +
                   std::to_string(sim::MAX_PORT0_COMMANDS) + " bytes (the longest frame's payload on port 0)";
        }
        if (bytes->empty() || confirmed) {
            return form;
        }
        d.mac = *bytes;
    } else if (head == "fopts") {
        if (bytes->size() > sim::FOPTS_MAX) {
            return "--downlink fopts:...: " + std::to_string(bytes->size()) +
                   " bytes of MAC commands, over the limit of " + std::to_string(sim::FOPTS_MAX) + " bytes (FOpts)";
        }
        if (bytes->empty() || confirmed) {
            return form;
        }
        d.fopts = *bytes;
    } else {
        // Any other head must be a decimal port from 0 to 223; "224:00" and "x:00" both give the
        // usage text.
        const std::optional<uint64_t> port = parse_unsigned(head);
        if (!port || *port > 223) {
            return form;
        }
        // Unlike the MAC forms, the payload may be empty here: "2:" queues a downlink on port 2
        // with no bytes.
        if (bytes->size() > MAX_DOWNLINK_PAYLOAD) {
            return "--downlink " + std::to_string(*port) + ":...: a payload of " + std::to_string(bytes->size()) +
                   " bytes, over the limit of " + std::to_string(MAX_DOWNLINK_PAYLOAD) +
                   " bytes (the most every EU868 data rate carries)";
        }
        d.port = static_cast<uint8_t>(*port);
        d.payload = *bytes;
    }
    // Repeated --downlink options accumulate in command-line order.
    o.downlinks.push_back(d);
    return "";
}

std::string add_outage(Options& o, std::string_view v)
{
    // A bad start and a bad length give the same message, since parse_outage reports only failure.
    const std::optional<sim::Outage> outage = parse_outage(v);
    if (!outage) {
        return "--outage takes AT+LENGTH, both times as for --duration with AT from 0s (e.g. 12h+3h), not '" +
               std::string(v) + "'";
    }
    o.outages.push_back(*outage);
    return "";
}

std::string add_forget_session(Options& o, std::string_view v)
{
    // A forget at 0s is taken. Whether it lies inside the run is checked only after all options,
    // since --duration may come later.
    const std::optional<sim::cycles_t> at = parse_time(v, true);
    if (!at) {
        return "--forget-session takes a time as for --duration, from 0s (e.g. 6h), not '" + std::string(v) + "'";
    }
    o.forget_session_at.push_back(*at);
    return "";
}

std::string set_gateway_plan(Options& o, std::string_view v)
{
    // An unknown name or a bad plan file comes back with the parser's own error text appended to
    // the usage.
    sim::PlanParse p = sim::gateway_plan_named(std::string(v));
    if (!p.plan) {
        return "--gateway-plan takes eu868-8, any or a plan file: " + p.error;
    }
    o.gateway_plan = std::move(*p.plan);
    return "";
}

std::string set_path_loss(Options& o, std::string_view v)
{
    const std::string s(v);
    char* end = nullptr;
    const double db = std::strtod(s.c_str(), &end);
    // Zero and negatives are refused, and NaN is refused by the negated test. The 200 in the
    // message matches MAX_PATH_LOSS_DB.
    if (end != s.c_str() + s.size() || !(db > 0.0 && db <= MAX_PATH_LOSS_DB)) {
        return "--path-loss takes a loss in dB, more than 0 and at most 200 (e.g. 120 or 154.5), not '" + s + "'";
    }
    o.path_loss_db = db;
    return "";
}

// Checks that need every option: an outage must end within the run, and
// the server can lose the session only while it runs.
std::string check_outages(const Options& o)
{
    // An outage may end exactly at the end of the run, so --duration 1d with --outage 21h+3h is
    // accepted.
    for (const sim::Outage& out : o.outages) {
        if (out.start + out.length > o.duration) {
            // Times in the message are whole seconds, cycles divided by CPU_HZ and rounded down.
            return "--outage: an outage from " + std::to_string(out.start / sim::CPU_HZ) + " s lasting " +
                   std::to_string(out.length / sim::CPU_HZ) + " s ends after the run (--duration " +
                   std::to_string(o.duration / sim::CPU_HZ) + " s)";
        }
    }
    // A forget must fall strictly before the end: a time equal to the duration is refused, unlike
    // an outage's end.
    for (const sim::cycles_t at : o.forget_session_at) {
        if (at >= o.duration) {
            return "--forget-session: " + std::to_string(at / sim::CPU_HZ) + " s is not inside the run (--duration " +
                   std::to_string(o.duration / sim::CPU_HZ) + " s)";
        }
    }
    return "";
}

std::string set_gateway_eui(Options& o, std::string_view v)
{
    if (!bridge::parse_eui(std::string(v))) {
        return "--gateway-eui takes 16 hex digits (the EUI as the network server shows it), not '" +
               std::string(v) + "'";
    }
    o.gateway_eui = v;
    return "";
}

// With --gateway-bridge the network is the one at the other end: what only
// the simulated network does cannot be asked for.
std::string check_bridge(Options& o)
{
    // Runs after every option is read, since it sets realtime itself. Without a bridge,
    // --gateway-eui is the only option it refuses.
    if (o.gateway_bridge.empty()) {
        return o.gateway_eui.empty() ? "" : "--gateway-eui needs --gateway-bridge";
    }
    // Lossy stays allowed with a bridge; only silent and hostile are refused, so the ternary names
    // whichever of those two was given.
    if (o.network != NetworkMode::Normal && o.network != NetworkMode::Lossy) {
        return "--network " + std::string(o.network == NetworkMode::Silent ? "silent" : "hostile") +
               " is the simulated network's: with --gateway-bridge the network server at the other end answers";
    }
    // Each option that feeds only the simulated network is tried in turn, and the first one given
    // is reported.
    for (const auto& [given, option] : {std::pair{!o.downlinks.empty(), "--downlink"},
                                       {!o.outages.empty(), "--outage"},
                                       {!o.session_keys.empty(), "--session-keys"}}) {
        if (given) {
            return std::string(option) + " is the simulated network's: with --gateway-bridge the network server "
                                         "at the other end holds the downlinks and the session";
        }
    }
    // A network server's clock is the wall clock.
    o.realtime = true;
    return "";
}

using Setter = std::function<std::string(Options&, std::string_view)>;

// Options that take a value; each returns an error message or "".
const std::map<std::string, Setter, std::less<>>& valued()
{
    // The table is built once, on the first call. The transparent std::less<> lets find take a
    // string_view without making a string.
    static const std::map<std::string, Setter, std::less<>> table{
        {"--duration", [](Options& o, std::string_view v) -> std::string {
             // parse_duration refuses 0, unlike the start of an outage.
             const auto d = parse_duration(v);
             if (!d) {
                 return "--duration takes a whole number with a unit s, m, h or d (e.g. 90s, 15m, 2h, 30d), "
                        "more than 0 and at most 366d, not '" + std::string(v) + "'";
             }
             o.duration = *d;
             return "";
         }},
        {"--seed", [](Options& o, std::string_view v) -> std::string {
             // Any value from 0 to 2^64-1 is a seed.
             const auto s = parse_unsigned(v);
             if (!s) {
                 return "--seed takes an unsigned whole number, not '" + std::string(v) + "'";
             }
             o.seed = *s;
             return "";
         }},
        {"--pcap", [](Options& o, std::string_view v) { o.pcap = v; return std::string(); }},
        {"--air-log", [](Options& o, std::string_view v) { o.air_log = v; return std::string(); }},
        {"--summary-json", [](Options& o, std::string_view v) { o.summary_json = v; return std::string(); }},
        {"--session-keys", [](Options& o, std::string_view v) { o.session_keys = v; return std::string(); }},
        {"--power-profile", [](Options& o, std::string_view v) { o.power_profile = v; return std::string(); }},
        {"--power-csv", [](Options& o, std::string_view v) { o.power_csv = v; return std::string(); }},
        {"--battery", set_battery},
        {"--oled", set_oled},
        {"--network", set_network},
        {"--downlink", add_downlink},
        {"--outage", add_outage},
        {"--forget-session", add_forget_session},
        {"--gateway-plan", set_gateway_plan},
        {"--path-loss", set_path_loss},
        {"--gateway-bridge", [](Options& o, std::string_view v) { o.gateway_bridge = v; return std::string(); }},
        {"--gateway-eui", set_gateway_eui},
    };
    return table;
}

// --image [FILE]: the file is the next argument unless that is an option.
bool set_image(Options& o, int argc, const char* const* argv, int& i, std::optional<std::string_view> inline_value)
{
    // "--image=FILE" uses FILE even when it starts with '-'; "--image=" gives an empty name and so
    // false.
    if (inline_value) {
        o.image = std::string(*inline_value);
    } else if (i + 1 < argc && argv[i + 1][0] != '-' && argv[i + 1][0] != '\0') {
        // Pre-increment consumes that argument, so the main loop skips it.
        o.image = argv[++i];
    } else {
        o.image = default_image();
    }
    // Returns false only for an empty name, which parse_options reports as "--image= needs a
    // file".
    return !o.image.empty();
}

// Handles options that take no value. It returns false for anything else, so the caller goes on to
// --image and the valued table. -h is the only short form.
bool set_flag(Options& o, std::string_view name)
{
    if (name == "--realtime") {
        o.realtime = true;
    } else if (name == "--quiet") {
        o.quiet = true;
    } else if (name == "--console-time") {
        o.console_time = true;
    } else if (name == "--strict") {
        o.strict = true;
    } else if (name == "--no-cflist") {
        o.cf_list = false;
    } else if (name == "--help" || name == "-h") {
        o.help = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

const char* default_image()
{
    return PELAGO_DEFAULT_IMAGE;
}

std::optional<sim::cycles_t> parse_duration(std::string_view text)
{
    return parse_time(text, false);
}

std::optional<sim::Outage> parse_outage(std::string_view text)
{
    // Splits at the first '+'. The start may be 0s but the length may not, so "12h+0s" is refused.
    const std::size_t plus = text.find('+');
    if (plus == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<sim::cycles_t> at = parse_time(text.substr(0, plus), true);
    const std::optional<sim::cycles_t> length = parse_duration(text.substr(plus + 1));
    if (!at || !length) {
        return std::nullopt;
    }
    return sim::Outage{*at, *length};
}

ParseResult parse_options(int argc, const char* const* argv)
{
    ParseResult r;
    // argv[0] is the program name and is skipped. i also advances when an option consumes the next
    // argument.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::optional<std::string_view> inline_value;
        // Only "--" options are split, at the first '=', so "--oled=png:a=b" gives the value
        // "png:a=b". "-h=x" is not split and ends as an unknown option.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // A flag given with '=', as in "--quiet=1", skips this and falls through to the table,
        // where it is unknown.
        if (!inline_value && set_flag(r.options, arg)) {
            continue;
        }
        if (arg == "--image") {
            if (!set_image(r.options, argc, argv, i, inline_value)) {
                r.error = "--image= needs a file (or no '=' for the default, " + std::string(default_image()) + ")";
                return r;
            }
            continue;
        }
        const auto setter = valued().find(arg);
        // The message quotes the whole argument, including any "=value".
        if (setter == valued().end()) {
            r.error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
            return r;
        }
        // A value option at the end of argv, such as a lone "--seed", has nothing to take.
        if (!inline_value && i + 1 >= argc) {
            r.error = std::string(arg) + " needs a value (see --help)";
            return r;
        }
        // Without '=', the next argument is taken whatever it looks like, so "--pcap --quiet"
        // names a file called --quiet.
        const std::string_view value = inline_value ? *inline_value : std::string_view(argv[++i]);
        // An empty value, from "--seed=" or an empty next argument, is refused before any setter
        // sees it.
        if (value.empty()) {
            r.error = std::string(arg) + " needs a value (see --help)";
            return r;
        }
        // A repeated set-once option overwrites the earlier value, so "--seed 1 --seed 2" gives 2;
        // the add_ setters append instead.
        r.error = setter->second(r.options, value);
        if (!r.error.empty()) {
            return r;
        }
    }
    // Cross-option checks run only once all options are in, so their order on the command line
    // does not matter. Outages are checked before the bridge.
    r.error = check_outages(r.options);
    if (r.error.empty()) {
        r.error = check_bridge(r.options);
    }
    // On error, options hold whatever was set before it, so callers check error first.
    return r;
}

const char* usage()
{
    return R"(Usage: pelago-sim [options]

Runs the node's own firmware on the simulated board, next to a simulated
LoRaWAN network, for a span of simulated time.

  --duration T          simulated time: 90s, 15m, 2h, 30d (default 10m)
  --seed N              seed of everything random in the run (default 1)
  --network MODE        normal     the deployed network: joins answered,
                                   ADR, ADRACKReq answered (the default)
                        silent     the network never answers
                        lossy:P    the gateway misses each uplink with
                                   probability P (0..1)
                        hostile    now and then a hostile downlink (wrong
                                   address, bad MIC, replay, counter far
                                   ahead, unknown command, truncated FOpts,
                                   or valid with random MAC commands)
  --downlink SPEC       a downlink for the device, sent in RX1 of the next
                        uplink (repeatable, one per uplink, in order):
                        PORT:HEX[:confirmed] application data on a port
                        (0-223); mac:HEX MAC commands as the server sends
                        them (with its own, on port 0, up to 242 bytes,
                        split over downlinks at slow data rates); or
                        fopts:HEX MAC commands exactly in FOpts (1-15
                        bytes), e.g. --downlink 2:CAFE --downlink mac:06
  --outage AT+LENGTH    the gateway is down from AT for LENGTH (repeatable;
                        times as for --duration, AT from 0s, inside the
                        run): it hears no uplink and sends nothing,
                        e.g. --outage 12h+3h
  --forget-session AT   the network server loses the device's session at AT
                        (repeatable; inside the run), as a restarted server
                        or a device deleted and added again: it ignores the
                        old session's uplinks and accepts a new join
  --no-cflist           join accepts carry no CFList; the server adds the
                        gateway's other channels by NewChannelReq
  --gateway-plan PLAN   the channels the gateway hears: eu868-8 (default:
                        868.1, 868.3, 868.5, 867.1-867.9 MHz at DR0-5, DR6
                        on 868.3, FSK on 868.8), any (every rate on every
                        frequency), or a file, one channel a line:
                        FREQUENCY DR or FREQUENCY DRMIN-DRMAX, e.g. 868.1 0-5
                        (MHz, or Hz: 868100000)
  --path-loss DB        path loss between the device and the gateway
                        (default 94: +14 dBm arrives at -80 dBm); about
                        155 puts the device where only SF12 is heard
  --gateway-bridge HOST:PORT
                        the gateway forwards to a network server over the
                        UDP packet-forwarder protocol (version 2), e.g.
                        localhost:1700, and sends what it answers; the run
                        is in real time, the simulated network is off
  --gateway-eui HEX     the gateway's EUI there, 16 hex digits (default
                        0250454C41474F01)
  --oled MODE           ascii (default): the display in the terminal at each
                        change; png:DIR: one numbered PNG per change; none
  --console-time        the simulated time in front of each console line
  --quiet               nothing but the summary
  --realtime            pace the simulated clock to the wall clock
  --strict              end the run, failed, at the first rule the firmware
                        breaks on the simulated chips (a pin without its
                        alternate function, a register written while locked,
                        a bus the far device cannot read, ...); without it
                        the rules broken are listed at the end
  --pcap FILE           every frame on the air, LoRaTap (link type 270)
  --air-log FILE        every frame on the air, one JSON object per line
  --summary-json FILE   the summary as JSON
  --session-keys FILE   writes the SECRET session keys of the network's last
                        join (for decoding a capture); off by default
  --image [FILE]        run the flashable image itself, instruction by
                        instruction, on an emulated Cortex-M4 (default
                        FILE: build/target/pelago-f303.elf of this tree)
                        instead of the firmware compiled for this PC
  --power-profile FILE  the supply current as a PNG picture, 1200 x 1000: one
                        report cycle at full resolution with the radio's and
                        the CPU's states, the whole run per minute (runs up
                        to 12 h) or hour by consumer, the totals
  --power-csv FILE      the supply current of the whole run as CSV, a row
                        per change of state (some 11 MB per simulated day):
                        time_s,duration_s,current_ma,cpu,radio,tx_dbm,
                        wakeups_in_sleep
  --battery MAH         battery capacity for the battery life (default 2600)
  --help                this text

Exit status: 0 done, 1 the run or an output failed (a fault of the image
included), 2 bad command line or image.
)";
}

}  // namespace cli
