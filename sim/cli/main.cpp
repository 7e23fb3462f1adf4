// pelago-sim: the node's own firmware on the simulated board, next to a
// simulated LoRaWAN network, for a span of simulated time; the console and
// the display on the terminal, the air in a capture and a log, and a
// summary at the end.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "air_frames.h"
#include "air_log.h"
#include "console_echo.h"
#include "display_out.h"
#include "display_settle.h"
#include "elf_image.h"
#include "gateway_bridge.h"
#include "mcu.h"
#include "network_mode.h"
#include "node.h"
#include "options.h"
#include "pacer.h"
#include "pcap_writer.h"
#include "power_profiler.h"
#include "session_keys.h"
#include "summary.h"

namespace {

constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;

void complain(const std::string& message)
{
    std::fprintf(stderr, "pelago-sim: %s\n", message.c_str());
}

// Each file asked for can be made now, so a long run does not end in an
// unwritable path.
std::string check_outputs(const cli::Options& o, cli::DisplayOut& display)
{
    for (const std::string* path :
         {&o.pcap, &o.air_log, &o.summary_json, &o.session_keys, &o.power_profile, &o.power_csv}) {
        if (path->empty()) {
            continue;
        }
        std::FILE* f = std::fopen(path->c_str(), "w");
        if (f == nullptr) {
            return "cannot write " + *path;
        }
        std::fclose(f);
    }
    std::string err;
    return display.prepare(err) ? "" : err;
}

// The outputs made from the run's record; false when one failed (told).
bool write_outputs(const cli::Options& o, sim::Node& node, sim::cycles_t end)
{
    bool ok = true;
    std::string err;
    const auto frames = cli::frames_started_before(node.air(), end);
    if (!o.pcap.empty() && !cli::write_pcap(o.pcap, node.air(), frames, node.device_node(), node.gateway_node(), err)) {
        complain(err);
        ok = false;
    }
    if (!o.air_log.empty() &&
        !cli::write_air_log(o.air_log, frames, node.device_node(), node.gateway().unheard(), end, err)) {
        complain(err);
        ok = false;
    }
    if (!o.session_keys.empty()) {
        const sim::NetworkServer& ns = node.gateway().network_server();
        if (!ns.has_session()) {
            complain("no session keys to write: the network accepted no join (" + o.session_keys + " left empty)");
        } else if (!cli::write_session_keys(o.session_keys, ns.session(), err)) {
            complain(err);
            ok = false;
        }
    }
    return ok;
}

// The power profile's picture, with the summary's totals.
bool write_profile(const cli::Options& o, const cli::PowerProfiler& power, const cli::Summary& s)
{
    char run[160];
    std::snprintf(run, sizeof run, "%s network, seed %llu, %.0f s simulated; datasheet currents (README)",
                  s.network.c_str(), (unsigned long long)s.seed, s.simulated_s);
    const cli::ProfileTotals totals{run, s.charge_mah, s.charge_mah_per_day, s.average_current_ma, s.battery_mah,
                                    s.battery_life_days};
    std::string err;
    if (!cli::write_power_profile(o.power_profile, power.profile(totals), err)) {
        complain(err);
        return false;
    }
    return true;
}

// The gateway's bridge to the network server of --gateway-bridge; its lines
// go to stderr as they come.
std::unique_ptr<bridge::GatewayBridge> open_bridge(const cli::Options& o, sim::Node& node, std::string& err)
{
    bridge::BridgeConfig config;
    config.server = o.gateway_bridge;
    config.gateway_eui = *bridge::parse_eui(o.gateway_eui.empty() ? bridge::DEFAULT_GATEWAY_EUI : o.gateway_eui);
    config.seed = o.seed;
    std::unique_ptr<bridge::GatewayBridge> link = bridge::GatewayBridge::open(node.air(), node.gateway(), config, err);
    if (link) {
        link->on_note([](const std::string& line) {
            std::fflush(stdout);
            std::fprintf(stderr, "pelago-sim: gateway bridge: %s\n", line.c_str());
        });
    }
    return link;
}

int run(const cli::Options& o)
{
    cli::DisplayOut display(o.quiet && o.oled == cli::OledMode::Ascii ? cli::OledMode::None : o.oled, stdout,
                            o.png_dir);
    if (const std::string err = check_outputs(o, display); !err.empty()) {
        complain(err);
        return EXIT_USAGE;
    }

    sim::NodeConfig config = cli::node_config(o);
    config.image = o.image;
    std::unique_ptr<sim::Node> made;
    try {
        made = std::make_unique<sim::Node>(config);
    } catch (const sim::ImageError& e) {
        complain(e.what());
        return EXIT_USAGE;
    }
    sim::Node& node = *made;
    for (const sim::DownlinkRequest& d : o.downlinks) {
        node.gateway().queue_downlink(d);
    }
    std::unique_ptr<cli::PowerProfiler> power;
    if (!o.power_profile.empty() || !o.power_csv.empty()) {
        power = std::make_unique<cli::PowerProfiler>(node, o.duration, o.power_csv);
    }
    cli::ConsoleEcho echo(o.quiet ? nullptr : stdout, o.console_time, o.realtime);
    node.on_console([&echo, &power](uint8_t b, sim::cycles_t at) {
        echo.byte(b, at);
        if (power) {
            power->console_byte(b, at);
        }
    });
    cli::DisplaySettle settle(node.mcu().clock, [&display, &node](sim::cycles_t at) { display.changed(node.display(), at); });
    node.on_display([&settle, &power](sim::cycles_t at) {
        settle.changed(at);
        if (power) {
            power->display_changed(at);
        }
    });
    std::unique_ptr<bridge::GatewayBridge> link;
    if (!o.gateway_bridge.empty()) {
        std::string err;
        link = open_bridge(o, node, err);
        if (!link) {
            complain(err);
            return EXIT_USAGE;
        }
    }
    std::unique_ptr<cli::Pacer> pacer;
    // The bridge holds the clock to the wall clock itself.
    if (o.realtime && !link) {
        pacer = std::make_unique<cli::Pacer>(node.mcu().clock);
    }

    const auto wall_start = std::chrono::steady_clock::now();
    sim::RunEnd how = sim::RunEnd::TimeUp;
    try {
        how = node.run(o.duration);
    } catch (const sim::RuleBroken& broken) {
        // --strict, or a fault the chip cannot run on after.
        settle.flush();
        std::fflush(stdout);
        complain(std::string("the run stopped at a rule of the simulated chips: ") + broken.what());
        return EXIT_RUN_FAILED;
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const sim::cycles_t end = node.mcu().clock.now();
    settle.flush();
    std::fflush(stdout);

    bool ok = write_outputs(o, node, end);
    if (!display.error().empty()) {
        complain(display.error());
        ok = false;
    }
    cli::Summary s = cli::summarize(node, end, wall_s, echo.joined_at(), o.battery_mah);
    s.network = link ? "gateway bridge to " + link->server() : cli::network_name(o.network);
    s.seed = o.seed;
    s.firmware_stopped = how == sim::RunEnd::FirmwareStopped;
    std::string err;
    if (power && !power->finish(end, err)) {
        complain(err);
        ok = false;
    }
    if (power && !o.power_profile.empty()) {
        ok = write_profile(o, *power, s) && ok;
    }
    cli::print_summary(stdout, s);
    if (link) {
        bridge::print_bridge_summary(stdout, *link);
    }
    if (!o.summary_json.empty() && !cli::write_summary_json(o.summary_json, s, err)) {
        complain(err);
        ok = false;
    }
    if (s.firmware_stopped) {
        complain("the firmware stopped for good (its fatal stop) before the time was up");
        ok = false;
    }
    if (node.fault()) {
        complain(node.fault()->text());
        ok = false;
    }
    if (const sim::Violations& v = node.mcu().violations; !v.empty()) {
        std::string list = v.listing();
        list.pop_back();
        complain("the firmware broke rules of the simulated chips (--strict ends the run at the first):\n" + list);
    }
    return ok ? 0 : EXIT_RUN_FAILED;
}

}  // namespace

int main(int argc, char** argv)
{
    const cli::ParseResult parsed = cli::parse_options(argc, argv);
    if (!parsed.error.empty()) {
        complain(parsed.error);
        return EXIT_USAGE;
    }
    if (parsed.options.help) {
        std::fputs(cli::usage(), stdout);
        return 0;
    }
    try {
        return run(parsed.options);
    } catch (const std::exception& e) {
        complain(std::string("the run failed: ") + e.what());
        return EXIT_RUN_FAILED;
    }
}
