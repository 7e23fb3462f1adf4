/*
 * Turns a node's state at the end of a run into a Summary, then hands it on as a text table or as
 * one line of JSON. summarize counts the frames on the air before the end time and takes the
 * gateway's missed uplinks and delivered port-1 reports. It also converts radio state times, CPU
 * sleep cycles and the estimated charge into milliseconds, seconds and mAh. The network, seed and
 * firmware_stopped fields are not set there, and the print and JSON functions only read the
 * Summary they are given.
 */
#include "summary.h"

#include <cerrno>
#include <cstring>

#include "air_frames.h"
#include "energy.h"
#include "mcu.h"
#include "sx1276.h"

namespace cli {

namespace {

constexpr double SECONDS_PER_DAY = 86400.0;
// Indexed by radio state number, so the order must follow sim::Sx1276::State: energy_input casts
// each index to a State, and both output loops label entry i with name i.
constexpr std::array<const char*, RADIO_STATES> STATE_NAMES{"sleep", "standby", "synth", "tx", "rx"};

double seconds(sim::cycles_t c)
{
    // Cycles to seconds at the CPU clock: a count equal to CPU_HZ gives 1.0 s, kept in double so
    // the fraction survives.
    return double(c) / double(sim::CPU_HZ);
}

void count_frames(sim::Node& node, sim::cycles_t end, Summary& s)
{
    for (const sim::Transmission* t : frames_started_before(node.air(), end)) {
        // The top three bits of the first payload byte give the frame type: 000 counts as a join
        // request, 001 as a join accept. An empty payload is neither, so it counts as a plain
        // uplink or downlink.
        const bool join = !t->payload.empty() && (t->payload[0] & 0xE0) == 0x00;
        const bool accept = !t->payload.empty() && (t->payload[0] & 0xE0) == 0x20;
        // Each frame counts once, first by direction and then by type, so join requests are not
        // among the uplinks and accepts are not among the downlinks.
        if (is_uplink(*t, node.device_node())) {
            (join ? s.join_requests : s.uplinks)++;
        } else {
            (accept ? s.join_accepts : s.downlinks)++;
        }
    }
}

EnergyInput energy_input(sim::Node& node, sim::cycles_t end)
{
    EnergyInput in;
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        in.radio[i] = node.radio().time_in(static_cast<sim::Sx1276::State>(i));
    }
    in.transmissions = node.radio().transmissions();
    in.elapsed = end;
    in.cpu_sleep = node.mcu().cpu.sleep_cycles();
    in.wakeups = node.wakeups();
    return in;
}

std::string number(double v, const char* format = "%.6f")
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

Summary summarize(sim::Node& node, sim::cycles_t end, double wall_s, std::optional<sim::cycles_t> joined_at)
{
    Summary s;
    s.simulated_s = seconds(end);
    s.wall_s = wall_s;
    if (joined_at) {
        s.joined_at_s = seconds(*joined_at);
    }
    count_frames(node, end, s);
    s.uplinks_missed = node.gateway().uplinks_missed();
    for (const sim::Uplink& u : node.gateway().uplinks()) {
        // Only uplinks the gateway received on port 1 count as delivered reports; the bool adds 0
        // or 1.
        s.reports_delivered += u.port == 1;
    }
    const EnergyInput in = energy_input(node, end);
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        s.radio_ms[i] = seconds(in.radio[i]) * 1000.0;
    }
    s.cpu_sleep_s = seconds(in.cpu_sleep);
    s.wakeups = in.wakeups;
    s.charge_mah = charge_mah(in);
    // Scales the charge to one day: 0.5 mAh over 3600 s simulated gives 0.5 × 86400 / 3600 = 12
    // mAh/day. Zero simulated time gives 0 instead of a division by zero.
    s.charge_mah_per_day = s.simulated_s > 0 ? s.charge_mah * SECONDS_PER_DAY / s.simulated_s : 0;
    s.led = node.led();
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
    // Speed-up is simulated time over wall time: 600 s simulated in 2 s prints 300x, and a zero
    // wall time prints 0x.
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
    std::fprintf(out, "  downlinks          %llu\n", (unsigned long long)s.downlinks);
    std::fprintf(out, "  reports delivered  %llu\n", (unsigned long long)s.reports_delivered);
    std::fprintf(out, "  radio time (ms)   ");
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        std::fprintf(out, " %s %.1f", STATE_NAMES[i], s.radio_ms[i]);
    }
    std::fprintf(out, "\n");
    std::fprintf(out, "  CPU asleep         %.3f s, %llu wake-ups\n", s.cpu_sleep_s, (unsigned long long)s.wakeups);
    std::fprintf(out, "  charge (estimate)  %.4f mAh, %.2f mAh/day\n", s.charge_mah, s.charge_mah_per_day);
    std::fprintf(out, "  LED                %s\n", s.led ? "on" : "off");
}

std::string summary_json(const Summary& s)
{
    std::string radio;
    for (std::size_t i = 0; i < RADIO_STATES; ++i) {
        // Builds the body of the radio_ms object with a comma before every name but the first,
        // e.g. "sleep":12.345,"standby":0.500 and so on.
        radio += std::string(i ? "," : "") + "\"" + STATE_NAMES[i] + "\":" + number(s.radio_ms[i], "%.3f");
    }
    const auto u = [](uint64_t v) { return std::to_string(v); };
    // One JSON object on one line ending in a newline; joined_at_s is null when the node never
    // joined, and numbers use fixed decimals, six unless another format is given.
    return "{\"network\":\"" + s.network + "\",\"seed\":" + u(s.seed) +
           ",\"firmware_stopped\":" + (s.firmware_stopped ? "true" : "false") +
           ",\"simulated_s\":" + number(s.simulated_s) + ",\"wall_s\":" + number(s.wall_s, "%.3f") +
           ",\"joined_at_s\":" + (s.joined_at_s ? number(*s.joined_at_s) : "null") +
           ",\"join_requests\":" + u(s.join_requests) + ",\"join_accepts\":" + u(s.join_accepts) +
           ",\"uplinks\":" + u(s.uplinks) + ",\"uplinks_missed\":" + u(s.uplinks_missed) +
           ",\"downlinks\":" + u(s.downlinks) + ",\"reports_delivered\":" + u(s.reports_delivered) +
           ",\"radio_ms\":{" + radio + "}" + ",\"cpu_sleep_s\":" + number(s.cpu_sleep_s) +
           ",\"wakeups\":" + u(s.wakeups) + ",\"charge_mah\":" + number(s.charge_mah) +
           ",\"charge_mah_per_day\":" + number(s.charge_mah_per_day, "%.4f") +
           ",\"led\":" + (s.led ? "true" : "false") + "}\n";
}

bool write_summary_json(const std::string& path, const Summary& s, std::string& err)
{
    // Mode "w" creates the file or empties an existing one.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        err = "cannot write the summary " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string text = summary_json(s);
    // Both the write and the close must succeed, since buffered text may only fail when fclose
    // flushes it; this second message carries no errno text.
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) {
        err = "cannot write the summary " + path;
    }
    return ok;
}

}  // namespace cli
