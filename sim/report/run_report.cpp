/*
 * Gathers a run's outputs. The constructor makes a PowerProfiler only when a power picture or CSV
 * is asked for, and the console and display hooks feed it while the run goes. At the end, finish
 * reads the air's frames once and shares them among the capture, the air log and the profile
 * picture. It builds the summary before the picture and the JSON that need its figures, and it
 * finishes the profiler before asking it for the picture. A failed output adds its message to
 * `errors`, and the outputs after it are still written.
 */
#include "run_report.h"

#include <cstdio>

#include "air_frames.h"
#include "air_log.h"
#include "mcu.h"
#include "pcap_writer.h"
#include "power_profiler.h"
#include "session_keys.h"

namespace report {

std::string check_outputs(const Outputs& o)
{
    // Opening with "w" creates or empties each file now, so a bad path shows before a long run;
    // the first failure returns, and later paths go untried.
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
    return "";
}

RunReport::RunReport(sim::Node& node, const Outputs& outputs, sim::cycles_t run_length)
    : node_(node), outputs_(outputs)
{
    // The profiler watches from construction on; without it the hooks below do nothing.
    if (!outputs_.power_profile.empty() || !outputs_.power_csv.empty()) {
        power_ = std::make_unique<PowerProfiler>(node, run_length, outputs_.power_csv);
    }
}

RunReport::~RunReport() = default;

void RunReport::console_byte(uint8_t byte, sim::cycles_t at)
{
    if (power_) {
        power_->console_byte(byte, at);
    }
}

void RunReport::display_changed(sim::cycles_t at)
{
    if (power_) {
        power_->display_changed(at);
    }
}

// The capture, the air log and the session keys.
void RunReport::write_air(const Frames& frames, sim::cycles_t end, std::vector<std::string>& errors)
{
    std::string err;
    if (!outputs_.pcap.empty() &&
        !write_pcap(outputs_.pcap, node_.air(), frames, node_.device_node(), node_.gateway_node(), err)) {
        errors.push_back(err);
    }
    if (!outputs_.air_log.empty() &&
        !write_air_log(outputs_.air_log, frames, node_.device_node(), node_.gateway().unheard(), end, err)) {
        errors.push_back(err);
    }
    if (!outputs_.session_keys.empty()) {
        const sim::NetworkServer& ns = node_.gateway().network_server();
        // The keys exist only once the network server accepted a join; otherwise this is reported
        // as an error and no file is made.
        if (!ns.has_session()) {
            errors.push_back("no session keys to write: the network accepted no join (" + outputs_.session_keys +
                             " left empty)");
        } else if (!write_session_keys(outputs_.session_keys, ns.session(), err)) {
            errors.push_back(err);
        }
    }
}

// The power profile's picture, with the summary's totals.
void RunReport::write_profile(const Summary& s, const Frames& frames, std::vector<std::string>& errors)
{
    // snprintf cuts a line longer than the 160-byte buffer instead of overrunning it.
    char run[160];
    std::snprintf(run, sizeof run, "%s network, seed %llu, %.0f s simulated; datasheet currents (docs/simulator.md)",
                  s.network.c_str(), (unsigned long long)s.seed, s.simulated_s);
    const ProfileTotals totals{run, s.charge_mah, s.charge_mah_per_day, s.average_current_ma, s.battery_mah,
                               s.battery_life_days};
    std::string err;
    // Only called when power_ exists (see finish), so the dereference has a profiler behind it.
    if (!write_power_profile(outputs_.power_profile, power_->profile(totals, frames), err)) {
        errors.push_back(err);
    }
}

Summary RunReport::finish(const RunOutcome& run, std::vector<std::string>& errors)
{
    // Frames still on the air at run.end are included; those starting later are not.
    const Frames frames = frames_started_before(node_.air(), run.end);
    write_air(frames, run.end, errors);
    // summarize knows only the node, so the network, seed, stop flag and bridge counts come from
    // the outputs and the run.
    Summary s = summarize(node_, run.end, run.wall_s, run.joined_at, outputs_.battery_mah);
    s.network = outputs_.network;
    s.seed = outputs_.seed;
    s.firmware_stopped = run.firmware_stopped;
    s.bridge = run.bridge;
    std::string err;
    // The profiler's own end comes before profile() is asked for the picture in write_profile.
    if (power_ && !power_->finish(run.end, err)) {
        errors.push_back(err);
    }
    if (power_ && !outputs_.power_profile.empty()) {
        write_profile(s, frames, errors);
    }
    if (!outputs_.summary_json.empty() && !write_summary_json(outputs_.summary_json, s, err)) {
        errors.push_back(err);
    }
    return s;
}

}  // namespace report
