// Everything a run of pelago-sim writes about itself, in one place: the
// power profiler watching the node as the run goes, and at the end the
// capture, the air log, the session keys, the power profile and CSV, and
// the summary, each read once from the records the models kept (the air's
// frames, the gateway's and the network server's figures, the board's
// radio and CPU states, the console's far end).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "air.h"
#include "clock.h"
#include "node.h"
#include "summary.h"

namespace report {

class PowerProfiler;

// The files asked for (empty: not asked) and what the summary names.
struct Outputs {
    std::string pcap;
    std::string air_log;
    std::string summary_json;
    std::string session_keys;     // secrets: written only when asked for
    std::string power_profile;    // PNG
    std::string power_csv;
    double battery_mah = 2600.0;
    std::string network;          // the network's name, for the summary
    uint64_t seed = 0;
};

// Each file asked for can be made now, so a long run does not end in an
// unwritable path; "" when all can, else what is wrong.
std::string check_outputs(const Outputs& o);

// How the run went, as the command line saw it.
struct RunOutcome {
    sim::cycles_t end = 0;                     // the clock when it stopped
    double wall_s = 0;
    std::optional<sim::cycles_t> joined_at;    // the console's first JOINED
    bool firmware_stopped = false;
    std::optional<BridgeSummary> bridge;       // --gateway-bridge: its counts
};

class RunReport {
public:
    // Watches `node` from now on, for a run of `run_length`.
    RunReport(sim::Node& node, const Outputs& outputs, sim::cycles_t run_length);
    ~RunReport();
    RunReport(const RunReport&) = delete;
    RunReport& operator=(const RunReport&) = delete;

    // What the node showed, as it goes (the power profile marks them).
    void console_byte(uint8_t byte, sim::cycles_t at);
    void display_changed(sim::cycles_t at);

    // Writes every output asked for and returns the summary; each output
    // that failed adds its message to `errors`.
    Summary finish(const RunOutcome& run, std::vector<std::string>& errors);

private:
    // The frames that started on the air before the run ended, in order of
    // start: read from the air once, for every output that shows them.
    using Frames = std::vector<const sim::Transmission*>;

    void write_air(const Frames& frames, sim::cycles_t end, std::vector<std::string>& errors);
    void write_profile(const Summary& s, const Frames& frames, std::vector<std::string>& errors);

    sim::Node& node_;
    Outputs outputs_;
    std::unique_ptr<PowerProfiler> power_;
};

}  // namespace report
