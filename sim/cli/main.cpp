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
#include "run_report.h"

namespace {

constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Every message goes to stderr with the program's name in front.
void complain(const std::string& message)
{
    std::fprintf(stderr, "pelago-sim: %s\n", message.c_str());
}

// The outputs the run writes, from the command line.
report::Outputs outputs(const cli::Options& o)
{
    report::Outputs out;
    out.pcap = o.pcap;
    out.air_log = o.air_log;
    out.summary_json = o.summary_json;
    out.session_keys = o.session_keys;
    out.power_profile = o.power_profile;
    out.power_csv = o.power_csv;
    out.battery_mah = o.battery_mah;
    // The network line of the summary: the simulated network's name, or the server when a bridge
    // is used.
    out.network = o.gateway_bridge.empty() ? cli::network_name(o.network) : "gateway bridge to " + o.gateway_bridge;
    out.seed = o.seed;
    return out;
}

// Each output asked for can be made now, so a long run does not end in an
// unwritable path.
std::string check_outputs(const report::Outputs& out, cli::DisplayOut& display)
{
    // Report outputs are checked first, then the display; the first failure is returned.
    if (std::string err = report::check_outputs(out); !err.empty()) {
        return err;
    }
    std::string err;
    return display.prepare(err) ? "" : err;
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
            // Flushing stdout first keeps the note from landing ahead of console text still
            // buffered there.
            std::fflush(stdout);
            std::fprintf(stderr, "pelago-sim: gateway bridge: %s\n", line.c_str());
        });
    }
    return link;
}

int run(const cli::Options& o)
{
    // --quiet silences only the text rendering; PNG output still runs.
    cli::DisplayOut display(o.quiet && o.oled == cli::OledMode::Ascii ? cli::OledMode::None : o.oled, stdout,
                            o.png_dir);
    const report::Outputs out = outputs(o);
    // Outputs are checked before the node is built, so a bad path costs no simulation.
    if (const std::string err = check_outputs(out, display); !err.empty()) {
        complain(err);
        return EXIT_USAGE;
    }

    sim::NodeConfig config = cli::node_config(o);
    config.image = o.image;
    std::unique_ptr<sim::Node> made;
    try {
        made = std::make_unique<sim::Node>(config);
    } catch (const sim::ImageError& e) {
        // A firmware image the node cannot load is a usage error, exit 2.
        complain(e.what());
        return EXIT_USAGE;
    }
    sim::Node& node = *made;
    for (const sim::DownlinkRequest& d : o.downlinks) {
        // Downlinks from the command line are queued before the run starts.
        node.gateway().queue_downlink(d);
    }
    report::RunReport reports(node, out, o.duration);
    // With a null stream the echo prints nothing but still watches for the JOINED line, which the
    // outcome needs.
    cli::ConsoleEcho echo(o.quiet ? nullptr : stdout, o.console_time, o.realtime);
    node.on_console([&echo, &reports](uint8_t b, sim::cycles_t at) {
        echo.byte(b, at);
        reports.console_byte(b, at);
    });
    // settle is declared after made, so it is destroyed first and removes itself from the clock
    // while the node's clock still exists.
    cli::DisplaySettle settle(node.mcu().clock, [&display, &node](sim::cycles_t at) { display.changed(node.display(), at); });
    node.on_display([&settle, &reports](sim::cycles_t at) {
        settle.changed(at);
        reports.display_changed(at);
    });
    std::unique_ptr<bridge::GatewayBridge> link;
    if (!o.gateway_bridge.empty()) {
        std::string err;
        link = open_bridge(o, node, err);
        // A bridge that will not open ends the program before the run, with exit 2.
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

    // The wall time covers node.run alone, not setup or reporting.
    const auto wall_start = std::chrono::steady_clock::now();
    sim::RunEnd how = sim::RunEnd::TimeUp;
    try {
        how = node.run(o.duration);
    } catch (const sim::RuleBroken& broken) {
        // --strict, or a fault the chip cannot run on after.
        settle.flush();
        // The pending change was shown just above; flushing stdout puts the message after the
        // run's output.
        std::fflush(stdout);
        complain(std::string("the run stopped at a rule of the simulated chips: ") + broken.what());
        return EXIT_RUN_FAILED;
    }
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const sim::cycles_t end = node.mcu().clock.now();
    // Without this, a change within SETTLE of the end would never be shown.
    settle.flush();
    std::fflush(stdout);

    bool ok = true;
    if (!display.error().empty()) {
        complain(display.error());
        ok = false;
    }
    std::vector<std::string> errors;
    report::RunOutcome outcome{end, wall_s, echo.joined_at(), how == sim::RunEnd::FirmwareStopped, std::nullopt};
    if (link) {
        // Only a bridged run reports the server and the bridge's counts.
        outcome.bridge = report::BridgeSummary{link->server(), link->counts()};
    }
    // Each error finish returns is reported and makes the exit status 1.
    const report::Summary s = reports.finish(outcome, errors);
    for (const std::string& e : errors) {
        complain(e);
        ok = false;
    }
    report::print_summary(stdout, s);
    // The summary is printed in full first, and the failure messages follow on stderr.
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
        // Drops the listing's last character; these rule breaks are reported without changing the
        // exit status.
        list.pop_back();
        complain("the firmware broke rules of the simulated chips (--strict ends the run at the first):\n" + list);
    }
    // The exit status is 0 only when no display, output, firmware-stop or node-fault failure was
    // found.
    return ok ? 0 : EXIT_RUN_FAILED;
}

}  // namespace

int main(int argc, char** argv)
{
    const cli::ParseResult parsed = cli::parse_options(argc, argv);
    // Option errors exit 2; --help prints the usage and exits 0.
    if (!parsed.error.empty()) {
        complain(parsed.error);
        return EXIT_USAGE;
    }
    if (parsed.options.help) {
        std::fputs(cli::usage(), stdout);
        return 0;
    }
    // Any other exception escaping the run exits 1 with its message.
    try {
        return run(parsed.options);
    } catch (const std::exception& e) {
        complain(std::string("the run failed: ") + e.what());
        return EXIT_RUN_FAILED;
    }
}
