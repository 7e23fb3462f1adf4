/*
 * Builds the run's Summary from the node's models and renders it as console text and as one line
 * of JSON. summarize reads the gateway's frame tallies, duty-cycle watch, outages and unheard
 * frames, and the radio's time in each state. It also reads the CPU's sleep figures, turns cycle
 * counts into seconds with CPU_HZ, and passes them to the energy functions for charge, current and
 * battery life. print_summary and summary_json read only the finished Summary, so their order does
 * not matter. The link, image and bridge parts come from their own helpers.
 */
#include "summary.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "emulated_core.h"
#include "energy.h"
#include "mcu.h"
#include "sx1276.h"

namespace report {

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
// The index is the sim::Sx1276::State value, the same cast energy_input uses, so each name sits
// beside its own time.
constexpr std::array<const char*, RADIO_STATES> STATE_NAMES{"sleep", "standby", "synth", "tx", "rx"};

double seconds(sim::cycles_t c)
{
    // Cycles of the CPU clock to seconds; every time in the summary goes through here.
    return double(c) / double(sim::CPU_HZ);
}

std::vector<DutyBandSummary> duty_cycle(const sim::DutyCycleWatch& watch)
{
    std::vector<DutyBandSummary> out;
    for (std::size_t b = 0; b < sim::DUTY_BANDS; ++b) {
        const sim::BandUse u = watch.use(b);
        // Sub-bands that carried no frame are left out, so an empty list means nothing was sent.
        if (u.frames == 0) {
            continue;
        }
        // Bands past the EU868 table get limit 0, which the printout shows as a blank limit.
        const double limit = b < sim::EU868_SUB_BANDS.size() ? sim::EU868_SUB_BANDS[b].limit : 0.0;
        out.push_back({sim::sub_band_name(b), limit, u.frames, seconds(u.busiest_hour), seconds(u.allowance),
                       u.exceeded()});
    }
    return out;
}

void print_duty_cycle(std::FILE* out, const std::vector<DutyBandSummary>& bands)
{
    if (bands.empty()) {
        std::fprintf(out, "  duty cycle         no frame sent\n");
        return;
    }
    std::fprintf(out, "  duty cycle         busiest hour per sub-band: air time / allowance\n");
    for (const DutyBandSummary& b : bands) {
        char limit[16] = "";
        if (b.limit > 0) {
            // A limit of 0.01 prints as "1 %".
            std::snprintf(limit, sizeof limit, "%g %%", b.limit * 100);
        }
        std::fprintf(out, "    %-18s %-6s %9.3f s / %8.3f s, %llu frames%s\n", b.band.c_str(), limit,
                     b.busiest_hour_s, b.allowance_s, (unsigned long long)b.frames,
                     b.exceeded ? "  EXCEEDED" : "");
    }
}

void count_unheard(const std::vector<sim::UnheardFrame>& frames, Summary& s)
{
    // Frames are grouped by frequency, DR and reason, and the map's order sorts the list by
    // frequency first. A frame without a DR is keyed as -1 and becomes nullopt again below.
    std::map<std::tuple<uint32_t, int, sim::Unheard>, uint64_t> groups;
    for (const sim::UnheardFrame& f : frames) {
        s.unheard_by_reason[static_cast<std::size_t>(f.reason)]++;
        groups[{f.freq_hz, f.dr.value_or(-1), f.reason}]++;
    }
    for (const auto& [key, n] : groups) {
        const auto& [freq, dr, reason] = key;
        s.unheard.push_back({freq, dr < 0 ? std::nullopt : std::optional<int>(dr), reason, n});
    }
}

uint64_t total(const std::array<uint64_t, sim::UNHEARD_REASONS>& counts)
{
    uint64_t n = 0;
    for (uint64_t c : counts) {
        n += c;
    }
    return n;
}

std::string dr_name(std::optional<int> dr)
{
    return dr ? "DR" + std::to_string(*dr) : "no DR";
}

void print_unheard(std::FILE* out, const Summary& s)
{
    std::fprintf(out, "  unheard frames     %llu", (unsigned long long)total(s.unheard_by_reason));
    // The first reason follows a colon and the rest follow commas, as in "5: a 3, b 2"; with no
    // unheard frames only the total prints.
    const char* sep = ": ";
    for (std::size_t r = 0; r < sim::UNHEARD_REASONS; ++r) {
        if (s.unheard_by_reason[r] > 0) {
            std::fprintf(out, "%s%s %llu", sep, sim::to_string(static_cast<sim::Unheard>(r)),
                         (unsigned long long)s.unheard_by_reason[r]);
            sep = ", ";
        }
    }
    std::fprintf(out, "\n");
    for (const UnheardSummary& u : s.unheard) {
        std::fprintf(out, "    %8.3f MHz %-6s %-24s %llu\n", u.freq_hz / 1e6, dr_name(u.dr).c_str(),
                     sim::to_string(u.reason), (unsigned long long)u.frames);
    }
}

EnergyInput energy_input(sim::Node& node, sim::cycles_t end)
{
    EnergyInput in;
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        // One reading per radio state, indexed the same way as STATE_NAMES.
        in.radio[i] = node.radio().time_in(static_cast<sim::Sx1276::State>(i));
    }
    in.transmissions = node.radio().transmissions();
    in.elapsed = end;
    in.cpu_sleep = node.mcu().cpu.sleep_cycles();
    in.folded_wakeups = node.mcu().cpu.folded_wakeups();
    return in;
}

// A plan's name may be a file's path: quotes, backslashes and control
// characters escaped.
std::string json_escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string number(double v, const char* format = "%.6f")
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    // snprintf stops at 63 characters; the default "%.6f" fits any ordinary figure.
    return buf;
}

std::optional<ImageSummary> image_summary(sim::Node& node)
{
    sim::EmulatedCore* core = node.core();
    // Without an emulated core there is no image part, and both the text and the JSON leave it
    // out.
    if (core == nullptr) {
        return std::nullopt;
    }
    const sim::CoreFigures f = core->figures();
    ImageSummary s;
    s.path = core->image().path();
    s.instructions = f.instructions;
    s.cpu_busy_s = seconds(f.busy_cycles);
    s.stack_high_water = f.stack_high_water;
    s.stack_reserve = f.stack_reserve;
    // Seconds times 1e6 give microseconds: 160 cycles at 16 MHz would be 10 us.
    s.longest_masked_us = seconds(f.longest_masked) * 1e6;
    s.longest_masked_in = f.longest_masked_in;
    s.longest_latency_us = seconds(f.longest_latency) * 1e6;
    s.longest_latency_of = f.longest_latency_of;
    // fault stays empty when the node has none, and the JSON then writes null.
    if (node.fault()) {
        s.fault = node.fault()->kind;
    }
    return s;
}

void print_image(std::FILE* out, const ImageSummary& s)
{
    std::fprintf(out, "  image              %s (emulated Cortex-M4)\n", s.path.c_str());
    if (!s.fault.empty()) {
        std::fprintf(out, "  ended              FAULT: %s\n", s.fault.c_str());
    }
    std::fprintf(out, "  instructions       %llu, CPU busy %.3f s\n", (unsigned long long)s.instructions, s.cpu_busy_s);
    std::fprintf(out, "  stack              %u bytes deep at most, of a %u-byte reserve\n", s.stack_high_water,
                 s.stack_reserve);
    std::fprintf(out, "  interrupts masked  %.1f us at most while running (released in %s)\n", s.longest_masked_us,
                 s.longest_masked_in.empty() ? "-" : s.longest_masked_in.c_str());
    std::fprintf(out, "  interrupt latency  %.1f us at most (%s)\n", s.longest_latency_us,
                 s.longest_latency_of.empty() ? "-" : s.longest_latency_of.c_str());
}

std::string json_text(const std::string& text)
{
    // Wraps the text in quotes, with a backslash before each quote and backslash.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string image_json(const ImageSummary& s)
{
    return "{\"path\":" + json_text(s.path) + ",\"instructions\":" + std::to_string(s.instructions) +
           ",\"cpu_busy_s\":" + number(s.cpu_busy_s) + ",\"stack_high_water\":" + std::to_string(s.stack_high_water) +
           ",\"stack_reserve\":" + std::to_string(s.stack_reserve) +
           ",\"longest_masked_us\":" + number(s.longest_masked_us, "%.3f") +
           ",\"longest_masked_in\":" + json_text(s.longest_masked_in) +
           ",\"longest_latency_us\":" + number(s.longest_latency_us, "%.3f") +
           ",\"longest_latency_of\":" + json_text(s.longest_latency_of) + ",\"fault\":" +
           (s.fault.empty() ? "null" : json_text(s.fault)) + "}";
}

}  // namespace

Summary summarize(sim::Node& node, sim::cycles_t end, double wall_s, std::optional<sim::cycles_t> joined_at,
                  double battery_mah)
{
    Summary s;
    s.simulated_s = seconds(end);
    s.wall_s = wall_s;
    if (joined_at) {
        s.joined_at_s = seconds(*joined_at);
    }
    const sim::FrameTally& frames = node.gateway().frames_seen();
    s.join_requests = frames.join_requests;
    s.uplinks = frames.uplinks;
    s.join_accepts = frames.join_accepts;
    s.downlinks = frames.downlinks;
    s.uplinks_missed = node.gateway().uplinks_missed();
    // Counts and total length come from the scenario's list of outages.
    for (const sim::Outage& o : node.gateway().scenario().outages) {
        s.outages++;
        s.outage_s += seconds(o.length);
    }
    s.uplinks_missed_in_outage = node.gateway().uplinks_missed_in_outage();
    s.duty_cycle = duty_cycle(node.gateway().duty_cycle());
    s.gateway_plan = node.gateway().scenario().plan.name;
    count_unheard(node.gateway().unheard(), s);
    s.link = link_summary(node);
    for (const sim::Uplink& u : node.gateway().uplinks()) {
        // Only uplinks on port 1 count as delivered reports.
        s.reports_delivered += u.port == 1;
    }
    const EnergyInput in = energy_input(node, end);
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        s.radio_ms[i] = seconds(in.radio[i]) * 1000.0;
    }
    s.cpu_sleep_s = seconds(in.cpu_sleep);
    s.wakeups = node.wakeups();
    s.wakeups_in_sleep = in.folded_wakeups;
    s.charge_mah = charge_mah(in);
    // Example: 0.5 mAh over 3600 s simulated gives 0.5 * 86400 / 3600 = 12 mAh/day; a run of zero
    // length gives 0.
    s.charge_mah_per_day = s.simulated_s > 0 ? s.charge_mah * SECONDS_PER_DAY / s.simulated_s : 0;
    s.average_current_ma = average_current_ma(s.charge_mah, s.simulated_s);
    s.battery_mah = battery_mah;
    s.battery_life_days = battery_life_days(battery_mah, s.average_current_ma);
    s.led = node.led();
    s.image = image_summary(node);
    return s;
}

void print_summary(std::FILE* out, const Summary& s)
{
    std::fprintf(out, "\n==== pelago-sim summary ====\n");
    std::fprintf(out, "  network            %s (seed %llu)\n", s.network.c_str(), (unsigned long long)s.seed);
    if (s.firmware_stopped) {
        std::fprintf(out, "  ended              FIRMWARE STOPPED (fatal stop, interrupts masked)\n");
    }
    std::fprintf(out, "  simulated time     %.3f s\n", s.simulated_s);
    // The speed-up is simulated seconds per wall second; a wall time of zero prints 0x.
    std::fprintf(out, "  wall time          %.3f s (%.0fx)\n", s.wall_s, s.wall_s > 0 ? s.simulated_s / s.wall_s : 0);
    if (s.joined_at_s) {
        std::fprintf(out, "  joined at          %.3f s\n", *s.joined_at_s);
    } else {
        std::fprintf(out, "  joined at          never\n");
    }
    std::fprintf(out, "  join requests      %llu (accepts sent: %llu)\n", (unsigned long long)s.join_requests,
                 (unsigned long long)s.join_accepts);
    std::fprintf(out, "  uplinks            %llu (missed by the gateway: %llu)\n", (unsigned long long)s.uplinks,
                 (unsigned long long)s.uplinks_missed);
    if (s.outages > 0) {
        std::fprintf(out, "  outages            %llu, %.0f s down, uplinks missed in them: %llu\n",
                     (unsigned long long)s.outages, s.outage_s, (unsigned long long)s.uplinks_missed_in_outage);
    }
    std::fprintf(out, "  gateway plan       %s\n", s.gateway_plan.c_str());
    print_unheard(out, s);
    std::fprintf(out, "  downlinks          %llu\n", (unsigned long long)s.downlinks);
    // With a bridge the gateway's own uplink list is not the delivery count, so no number is
    // printed.
    if (s.bridge) {
        // The network server at the other end of the bridge took them.
        std::fprintf(out, "  reports delivered  (the network server's to tell)\n");
    } else {
        std::fprintf(out, "  reports delivered  %llu\n", (unsigned long long)s.reports_delivered);
    }
    print_link_summary(out, s.link);
    print_duty_cycle(out, s.duty_cycle);
    std::fprintf(out, "  radio time (ms)   ");
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        std::fprintf(out, " %s %.1f", STATE_NAMES[i], s.radio_ms[i]);
    }
    std::fprintf(out, "\n");
    std::fprintf(out, "  CPU asleep         %.3f s, %llu wake-ups (%llu of them SysTick ticks inside a sleep)\n",
                 s.cpu_sleep_s, (unsigned long long)s.wakeups, (unsigned long long)s.wakeups_in_sleep);
    std::fprintf(out, "  charge (estimate)  %.4f mAh, %.2f mAh/day\n", s.charge_mah, s.charge_mah_per_day);
    std::fprintf(out, "  average current    %.3f mA\n", s.average_current_ma);
    std::fprintf(out, "  battery life       %.1f days on %g mAh\n", s.battery_life_days, s.battery_mah);
    std::fprintf(out, "  LED                %s\n", s.led ? "on" : "off");
    if (s.image) {
        print_image(out, *s.image);
    }
    if (s.bridge) {
        print_bridge_summary(out, *s.bridge);
    }
}

std::string duty_cycle_json(const std::vector<DutyBandSummary>& bands)
{
    std::string out = "[";
    for (const DutyBandSummary& b : bands) {
        // A comma goes before every entry except the first, found by `out` still being just "[".
        out += std::string(out.size() > 1 ? "," : "") + "{\"band\":\"" + b.band + "\",\"limit\":" +
               number(b.limit, "%g") + ",\"frames\":" + std::to_string(b.frames) +
               ",\"busiest_hour_s\":" + number(b.busiest_hour_s) + ",\"allowance_s\":" +
               number(b.allowance_s, "%.3f") + ",\"exceeded\":" + (b.exceeded ? "true" : "false") + "}";
    }
    return out + "]";
}

std::string unheard_json(const Summary& s)
{
    std::string by_reason = "{";
    for (std::size_t r = 0; r < sim::UNHEARD_REASONS; ++r) {
        by_reason += std::string(r ? "," : "") + "\"" + sim::key_of(static_cast<sim::Unheard>(r)) +
                     "\":" + std::to_string(s.unheard_by_reason[r]);
    }
    std::string groups = "[";
    for (const UnheardSummary& u : s.unheard) {
        groups += std::string(groups.size() > 1 ? "," : "") + "{\"freq_hz\":" + std::to_string(u.freq_hz) +
                  ",\"dr\":" + (u.dr ? std::to_string(*u.dr) : "null") + ",\"reason\":\"" +
                  sim::key_of(u.reason) + "\",\"frames\":" + std::to_string(u.frames) + "}";
    }
    // Returns a fragment that starts with a comma, to splice into the object summary_json builds;
    // the "}" here closes by_reason.
    return ",\"gateway_plan\":\"" + json_escaped(s.gateway_plan) + "\",\"unheard\":" +
           std::to_string(total(s.unheard_by_reason)) + ",\"unheard_by_reason\":" + by_reason +
           "},\"unheard_frames\":" + groups + "]";
}

bool any_exceeded(const std::vector<DutyBandSummary>& bands)
{
    for (const DutyBandSummary& b : bands) {
        if (b.exceeded) {
            return true;
        }
    }
    return false;
}

std::string summary_json(const Summary& s)
{
    std::string radio;
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        radio += std::string(i ? "," : "") + "\"" + STATE_NAMES[i] + "\":" + number(s.radio_ms[i], "%.3f");
    }
    const auto u = [](uint64_t v) { return std::to_string(v); };
    // One JSON object on one line, ending in a newline; optional parts are added only when
    // present.
    return "{\"network\":\"" + s.network + "\",\"seed\":" + u(s.seed) +
           ",\"firmware_stopped\":" + (s.firmware_stopped ? "true" : "false") +
           ",\"simulated_s\":" + number(s.simulated_s) + ",\"wall_s\":" + number(s.wall_s, "%.3f") +
           ",\"joined_at_s\":" + (s.joined_at_s ? number(*s.joined_at_s) : "null") +
           ",\"join_requests\":" + u(s.join_requests) + ",\"join_accepts\":" + u(s.join_accepts) +
           ",\"uplinks\":" + u(s.uplinks) + ",\"uplinks_missed\":" + u(s.uplinks_missed) +
           ",\"outages\":" + u(s.outages) + ",\"outage_s\":" + number(s.outage_s, "%.3f") +
           ",\"uplinks_missed_in_outage\":" + u(s.uplinks_missed_in_outage) +
           ",\"downlinks\":" + u(s.downlinks) + ",\"reports_delivered\":" + u(s.reports_delivered) +
           ",\"radio_ms\":{" + radio + "}" + ",\"cpu_sleep_s\":" + number(s.cpu_sleep_s) +
           ",\"wakeups\":" + u(s.wakeups) + ",\"wakeups_in_sleep\":" + u(s.wakeups_in_sleep) +
           ",\"charge_mah\":" + number(s.charge_mah) +
           ",\"charge_mah_per_day\":" + number(s.charge_mah_per_day, "%.4f") +
           ",\"average_current_ma\":" + number(s.average_current_ma) + ",\"battery_mah\":" +
           number(s.battery_mah, "%g") + ",\"battery_life_days\":" + number(s.battery_life_days, "%.3f") +
           ",\"led\":" + (s.led ? "true" : "false") + ",\"duty_cycle\":" + duty_cycle_json(s.duty_cycle) +
           ",\"duty_cycle_exceeded\":" + (any_exceeded(s.duty_cycle) ? "true" : "false") + unheard_json(s) +
           link_summary_json(s.link) + (s.image ? ",\"image\":" + image_json(*s.image) : std::string()) +
           (s.bridge ? ",\"gateway_bridge\":" + bridge_summary_json(*s.bridge) : std::string()) + "}\n";
}

bool write_summary_json(const std::string& path, const Summary& s, std::string& err)
{
    // "w" replaces any earlier summary at the path.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        err = "cannot write the summary " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = summary_json(s);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose flushes, so its result is part of the outcome.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        err = "cannot write the summary " + path;
    }
    return ok;
}

}  // namespace report
