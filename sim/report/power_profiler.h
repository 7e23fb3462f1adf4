// The virtual power analyser of pelago-sim: watches the radio's states and
// the core's sleeps of a node as the run goes, keeps the whole run per
// minute or hour and one report cycle at full resolution, streams the trace
// to CSV if asked, and draws the profile at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "air.h"
#include "node.h"
#include "power_buckets.h"
#include "power_csv.h"
#include "power_cycles.h"
#include "power_profile.h"
#include "power_trace.h"
#include "sx1276.h"

namespace report {

class PowerProfiler {
public:
    // Watches `node` from now on, for a run of `run_length`; `csv_path`
    // empty: no CSV.
    PowerProfiler(sim::Node& node, sim::cycles_t run_length, const std::string& csv_path);
    ~PowerProfiler();
    PowerProfiler(const PowerProfiler&) = delete;
    PowerProfiler& operator=(const PowerProfiler&) = delete;

    // What the node showed, for the marks: each console byte at the end of
    // its frame, each change of the display (the panel reports every page
    // it is sent: changes closer than a page apart are one refresh, marked
    // at its first change).
    void console_byte(uint8_t byte, sim::cycles_t at);
    void display_changed(sim::cycles_t at);

    // Ends the record at the end of the run; false with `err` when the CSV
    // failed.
    bool finish(sim::cycles_t end, std::string& err);

    // The profile's contents, after finish; `frames`: the run's frames on
    // the air, in order of start.
    ProfileInput profile(const ProfileTotals& totals, const std::vector<const sim::Transmission*>& frames) const;

    const PowerBuckets& buckets() const { return buckets_; }
    const PowerCycle& cycle() const { return cycles_.chosen(); }

private:
    void take(const PowerSegment& s);

    sim::Node& node_;
    PowerBuckets buckets_;
    PowerCycles cycles_;
    std::unique_ptr<PowerCsv> csv_;
    PowerTrace trace_;
    std::string line_;                    // the console line being written
    std::optional<sim::cycles_t> last_display_change_;
};

// The radio events of the cycle, named: the device's first transmission
// in it (from `frames`, in order of start) and the radio's receptions after
// that.
std::vector<RadioEvent> radio_events(const std::vector<const sim::Transmission*>& frames, int device_node,
                                     const std::vector<sim::Sx1276::RxRecord>& receptions, const PowerCycle& cycle);

}  // namespace report
