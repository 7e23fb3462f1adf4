// What a run came to: the figures gathered from the node after the run,
// printed as a readable block and written as JSON.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "bridge_summary.h"
#include "link_summary.h"
#include "node.h"
#include "sx1276.h"

namespace report {

inline constexpr std::size_t RADIO_STATES = static_cast<std::size_t>(sim::Sx1276::State::Count);

// One regulatory sub-band the device transmitted in (or the frames outside
// every band): its busiest hour against what the band allows in an hour.
struct DutyBandSummary {
    std::string band;
    double limit = 0;                    // share of the time; 0 outside the bands
    uint64_t frames = 0;
    double busiest_hour_s = 0;
    double allowance_s = 0;
    bool exceeded = false;
};

// Device frames the gateway did not take, of one frequency, rate and reason.
struct UnheardSummary {
    uint32_t freq_hz = 0;
    std::optional<int> dr;               // none: no EU868 uplink rate
    sim::Unheard reason = sim::Unheard::OffPlan;
    uint64_t frames = 0;
};

// The run of the flashable image on the emulated core (--image).
struct ImageSummary {
    std::string path;
    uint64_t instructions = 0;
    double cpu_busy_s = 0;             // running, not asleep
    uint32_t stack_high_water = 0;     // bytes, exception frames included
    uint32_t stack_reserve = 0;        // the linker's
    double longest_masked_us = 0;      // running with interrupts masked, one stretch
    std::string longest_masked_in;
    double longest_latency_us = 0;     // an interrupt from pending to its handler
    std::string longest_latency_of;
    std::string fault;                 // the fault that ended the run, "" if none
};

struct Summary {
    std::string network;                 // --network's mode
    uint64_t seed = 0;
    bool firmware_stopped = false;       // the firmware's fatal stop
    double simulated_s = 0;
    double wall_s = 0;
    std::optional<double> joined_at_s;   // the device's first JOINED line
    uint64_t join_requests = 0;          // frames the device sent
    uint64_t uplinks = 0;                // data frames the device sent
    uint64_t uplinks_missed = 0;         // dropped by the network's loss
    uint64_t outages = 0;                // --outage spans
    double outage_s = 0;                 // their length together
    uint64_t uplinks_missed_in_outage = 0;
    uint64_t join_accepts = 0;           // frames the network sent
    uint64_t downlinks = 0;              // data downlinks the network sent
    uint64_t reports_delivered = 0;      // accepted by the network on port 1
    std::array<double, RADIO_STATES> radio_ms{};   // sleep, standby, synth, tx, rx
    double cpu_sleep_s = 0;
    uint64_t wakeups = 0;
    uint64_t wakeups_in_sleep = 0;       // of those, SysTick ticks folded into a sleep
    double charge_mah = 0;
    double charge_mah_per_day = 0;
    double average_current_ma = 0;
    double battery_mah = 0;              // --battery
    double battery_life_days = 0;        // that battery at the average current
    bool led = false;
    std::vector<DutyBandSummary> duty_cycle;   // the bands used, in frequency order
    std::string gateway_plan;
    std::array<uint64_t, sim::UNHEARD_REASONS> unheard_by_reason{};
    std::vector<UnheardSummary> unheard;       // by frequency, rate, reason
    LinkSummary link;                          // data rates, SNR margin, ADR, link dead, rejoins
    std::optional<ImageSummary> image;          // --image runs only
    std::optional<BridgeSummary> bridge;        // --gateway-bridge runs only
};

// `joined_at` from the console; `wall_s` measured around the run; the
// battery life for a battery of `battery_mah`.
Summary summarize(sim::Node& node, sim::cycles_t end, double wall_s, std::optional<sim::cycles_t> joined_at,
                  double battery_mah);

void print_summary(std::FILE* out, const Summary& s);

std::string summary_json(const Summary& s);

bool write_summary_json(const std::string& path, const Summary& s, std::string& err);

}  // namespace report
