// Long runs of the whole device (its own main on the simulated board, with
// batched SysTick) against the simulated network: a month on a normal
// network, a week on a lossy and on a hostile one, and an outage of the
// network in the middle of a run. Each run is its own child process; the
// child reports what the network saw as facts, the checks are made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "air.h"
#include "child_run.h"
#include "duty_cycle.h"
#include "node.h"

namespace {

using devtest::Fact;
using devtest::Outcome;

constexpr sim::cycles_t HOUR = sim::sec_to_cycles(3600);
constexpr sim::cycles_t DAY = 24 * HOUR;
constexpr sim::cycles_t REPORT_PERIOD = sim::sec_to_cycles(120);
constexpr uint8_t REJOIN_HEADER = 0xC0;

// What the network saw of one run.
struct Seen {
    std::string end;
    std::vector<sim::cycles_t> reports;     // accepted uplinks with a port
    std::vector<int> report_dr;             // the data rate of each
    std::vector<sim::cycles_t> unheard;     // device frames the gateway did not take
    std::vector<std::pair<sim::cycles_t, double>> powers;  // the device's frames: start, dBm on the air
    std::vector<sim::cycles_t> rejoins;     // rejoin requests on the air
    std::vector<sim::cycles_t> link_dead;   // "EV_LINK_DEAD" console lines
    uint64_t replayed = 0;                  // data frames refused for their counter
    uint64_t missed_in_outage = 0;
    std::vector<std::string> bands_exceeded;  // beyond the off-time rule
    std::vector<std::string> bands_over;    // over the allowance in a sliding hour
    std::string duty;                       // the busiest hour of each band used
};

void record(sim::Node& node, sim::RunEnd end, std::vector<Fact>& facts)
{
    facts.push_back({"end", 0, end == sim::RunEnd::TimeUp ? "TimeUp" : "FirmwareStopped"});
    const sim::Gateway& gw = node.gateway();
    for (const sim::Uplink& u : gw.uplinks()) {
        if (u.port) {
            facts.push_back({"report", u.rx.time, std::to_string(u.rx.dr)});
        }
    }
    for (const sim::DataFrameSeen& f : gw.data_frames()) {
        if (f.status == sim::UplinkStatus::Replayed) {
            facts.push_back({"replayed", f.rx.time, ""});
        }
    }
    for (const sim::Transmission& t : node.air().log()) {
        if (t.source == node.device_node() && !t.payload.empty() && t.payload[0] == REJOIN_HEADER) {
            facts.push_back({"rejoin", t.start, ""});
        }
        if (t.source == node.device_node()) {
            facts.push_back({"power", t.start, std::to_string(t.power_dbm)});
        }
    }
    for (const sim::UnheardFrame& f : gw.unheard()) {
        facts.push_back({"unheard", f.time, ""});
    }
    facts.push_back({"missed_in_outage", 0, std::to_string(gw.uplinks_missed_in_outage())});
    for (std::size_t b = 0; b < sim::DUTY_BANDS; ++b) {
        const sim::BandUse use = gw.duty_cycle().use(b);
        if (use.frames == 0) {
            continue;
        }
        char line[160];
        std::snprintf(line, sizeof line, "%s: busiest hour %.2f s of %.2f s allowed, longest frame %.2f s%s",
                      sim::sub_band_name(b), double(use.busiest_hour) / double(sim::CPU_HZ),
                      double(use.allowance) / double(sim::CPU_HZ), double(use.longest_frame) / double(sim::CPU_HZ),
                      use.exceeded() ? " (over by less than a frame)" : "");
        facts.push_back({use.exceeded_off_time_rule() ? "exceeded" : use.exceeded() ? "over" : "band", 0, line});
    }
}

Seen run(const sim::NodeConfig& config, sim::cycles_t duration)
{
    const Outcome o = devtest::in_child([&](std::vector<Fact>& facts) {
        sim::Node node(config);
        node.on_console([&facts, line = std::string()](uint8_t b, sim::cycles_t at) mutable {
            if (b == '\n') {
                if (line.find("EV_LINK_DEAD") != std::string::npos) {
                    facts.push_back({"link_dead", at, ""});
                }
                line.clear();
            } else {
                line += static_cast<char>(b);
            }
        });
        const sim::RunEnd end = node.run(duration);
        record(node, end, facts);
    });
    EXPECT_EQ(o.error, "");
    Seen s;
    for (const Fact& f : o.facts) {
        if (f.kind == "end") {
            s.end = f.text;
        } else if (f.kind == "report") {
            s.reports.push_back(f.at);
            s.report_dr.push_back(std::stoi(f.text));
        } else if (f.kind == "power") {
            s.powers.emplace_back(f.at, std::stod(f.text));
        } else if (f.kind == "unheard") {
            s.unheard.push_back(f.at);
        } else if (f.kind == "rejoin") {
            s.rejoins.push_back(f.at);
        } else if (f.kind == "link_dead") {
            s.link_dead.push_back(f.at);
        } else if (f.kind == "replayed") {
            ++s.replayed;
        } else if (f.kind == "missed_in_outage") {
            s.missed_in_outage = std::stoull(f.text);
        } else if (f.kind == "exceeded") {
            s.bands_exceeded.push_back(f.text);
            s.bands_over.push_back(f.text);
            s.duty += f.text + " EXCEEDED\n";
        } else if (f.kind == "over") {
            s.bands_over.push_back(f.text);
            s.duty += f.text + " OVER THE ALLOWANCE\n";
        } else if (f.kind == "band") {
            s.duty += f.text + "\n";
        }
    }
    return s;
}

// The longest time without a report reaching the network, from `from` on.
sim::cycles_t longest_silence(const std::vector<sim::cycles_t>& reports, sim::cycles_t from, sim::cycles_t to)
{
    sim::cycles_t longest = 0;
    sim::cycles_t last = from;
    for (sim::cycles_t t : reports) {
        if (t >= from && t <= to) {
            longest = std::max(longest, t - last);
            last = t;
        }
    }
    return std::max(longest, to - last);
}

// How many of the times `at` fall in [from, to).
std::size_t count_between(const std::vector<sim::cycles_t>& at, sim::cycles_t from, sim::cycles_t to)
{
    return static_cast<std::size_t>(std::count_if(at.begin(), at.end(),
                                                  [&](sim::cycles_t t) { return t >= from && t < to; }));
}

// The data rates the reports went at from `from` on.
std::set<int> rates_from(const Seen& s, sim::cycles_t from)
{
    std::set<int> rates;
    for (std::size_t i = 0; i < s.reports.size(); ++i) {
        if (s.reports[i] >= from) {
            rates.insert(s.report_dr[i]);
        }
    }
    return rates;
}

double hours(sim::cycles_t c)
{
    return double(c) / double(HOUR);
}

// Reports the device would have sent at its rhythm from the first one on.
double expected_reports(const Seen& s, sim::cycles_t duration)
{
    return double(duration - s.reports.front()) / double(REPORT_PERIOD) + 1;
}

// The run's figures, for the log of the test.
void print_delivery(const char* run, const Seen& s, sim::cycles_t duration)
{
    const double expected = expected_reports(s, duration);
    std::printf("%s: %zu reports of %.0f at the rhythm (%.2f %%), longest silence %.2f h\n%s", run,
                s.reports.size(), expected, 100 * double(s.reports.size()) / expected,
                hours(longest_silence(s.reports, s.reports.front(), duration)), s.duty.c_str());
}

sim::NodeConfig network(uint64_t seed)
{
    sim::NodeConfig config;
    config.seed = seed;
    config.systick = sim::SysTickMode::batched;
    return config;
}

// Thirty days: the 32-bit tick count of the board's time base wraps every
// 37.3 hours, the signed time every 18.6, many times over.
TEST(LongRun, AMonthOnANormalNetworkKeepsTheRhythm)
{
    const sim::cycles_t duration = 30 * DAY;
    const Seen s = run(network(1), duration);
    ASSERT_EQ(s.end, "TimeUp") << "the device stopped";
    ASSERT_FALSE(s.reports.empty());
    print_delivery("month, normal network", s, duration);
    const double ratio = double(s.reports.size()) / expected_reports(s, duration);
    EXPECT_GE(ratio, 0.99);
    EXPECT_EQ(s.replayed, 0u) << "a data frame went out with a counter already used";
    EXPECT_TRUE(s.bands_over.empty()) << s.duty;
    EXPECT_LT(longest_silence(s.reports, s.reports.front(), duration), HOUR);
    // A network that answers keeps the link alive: ADR acknowledgement
    // requests are answered, the device never gives up on the session.
    EXPECT_TRUE(s.link_dead.empty()) << s.link_dead.size() << " link-dead events, the first at "
                                     << hours(s.link_dead.front()) << " h";
    EXPECT_TRUE(s.rejoins.empty()) << s.rejoins.size() << " rejoin requests";
    // Close to the gateway (the air's default path loss) ADR settles on the
    // fastest LoRa rate within the first day and keeps it.
    EXPECT_EQ(rates_from(s, DAY), std::set<int>{5}) << "the data rate did not settle";
}

TEST(LongRun, AWeekOnALossyNetworkKeepsReporting)
{
    const sim::cycles_t duration = 7 * DAY;
    sim::NodeConfig config = network(2);
    config.gateway.uplink_loss = 0.3;
    const Seen s = run(config, duration);
    ASSERT_EQ(s.end, "TimeUp") << "the device stopped";
    ASSERT_FALSE(s.reports.empty());
    print_delivery("week, lossy network (0.3)", s, duration);
    // The network hears about seven in ten frames.
    EXPECT_GE(double(s.reports.size()), 0.6 * expected_reports(s, duration));
    EXPECT_LT(longest_silence(s.reports, s.reports.front(), duration), 2 * HOUR);
    EXPECT_TRUE(s.bands_exceeded.empty()) << s.duty;
}

TEST(LongRun, AWeekOnAHostileNetworkKeepsReporting)
{
    const sim::cycles_t duration = 7 * DAY;
    sim::NodeConfig config = network(3);
    config.gateway.hostile_rate = 0.4;
    const Seen s = run(config, duration);
    ASSERT_EQ(s.end, "TimeUp") << "the device stopped";
    ASSERT_FALSE(s.reports.empty());
    print_delivery("week, hostile network", s, duration);
    // The network may slow the device down (a duty-cycle limit of 1/32768
    // allows about a frame every half hour), never stop it: every day has
    // reports.
    for (sim::cycles_t day = 0; day < duration; day += DAY) {
        EXPECT_GT(count_between(s.reports, day, day + DAY), 0u) << "no report on day " << day / DAY;
    }
}

TEST(LongRun, AfterAThreeHourOutageTheDeviceIsBackWithinHalfAnHour)
{
    const sim::cycles_t down = 12 * HOUR;
    const sim::cycles_t back = down + 3 * HOUR;
    const sim::cycles_t duration = back + 6 * HOUR;
    sim::NodeConfig config = network(4);
    config.gateway.outages.push_back({down, back - down});
    const Seen s = run(config, duration);
    ASSERT_EQ(s.end, "TimeUp") << "the device stopped";
    const std::size_t dead_in = count_between(s.link_dead, down, back);
    const std::size_t rejoins_in = count_between(s.rejoins, down, back);
    std::printf("outage 12 h to 15 h: %llu uplinks missed in it, %zu link-dead, %zu rejoin requests in it\n",
                static_cast<unsigned long long>(s.missed_in_outage), dead_in, rejoins_in);
    EXPECT_EQ(count_between(s.reports, down, back), 0u) << "nothing reaches a network that is down";
    EXPECT_GT(s.missed_in_outage, 0u);
    EXPECT_GT(dead_in, 0u) << "the device did not declare the link dead";
    EXPECT_GT(rejoins_in, 0u) << "no rejoin attempt while the network was down";
    // They come from the outage: none before it, none once the device is
    // back (its first report after the return).
    EXPECT_EQ(count_between(s.link_dead, 0, down), 0u) << "link declared dead before the outage";
    EXPECT_EQ(count_between(s.rejoins, 0, down), 0u) << "rejoin requests before the outage";
    const auto recovered = std::find_if(s.reports.begin(), s.reports.end(), [&](sim::cycles_t t) { return t >= back; });
    ASSERT_NE(recovered, s.reports.end()) << "no report after the return";
    EXPECT_EQ(count_between(s.link_dead, *recovered, duration), 0u) << "link declared dead after recovery";
    EXPECT_EQ(count_between(s.rejoins, *recovered, duration), 0u) << "rejoin requests after recovery";
    EXPECT_GT(count_between(s.reports, back, back + HOUR / 2), 0u) << "no report within 30 min of the return";
    // ADR had turned the device down to 2 dBm (+4 dBm on the air); a device
    // that lost the link goes back to full power (+16 dBm) before anything
    // else.
    const auto power_at = [&](sim::cycles_t t) {
        const auto f = std::find_if(s.powers.begin(), s.powers.end(), [&](const auto& p) { return p.first >= t; });
        return f == s.powers.end() ? 0.0 : f->second;
    };
    EXPECT_EQ(power_at(down - HOUR), 4.0) << "ADR's power before the outage";
    ASSERT_FALSE(s.link_dead.empty());
    EXPECT_EQ(power_at(s.link_dead.front()), 16.0) << "the first frame after the link was declared dead";
    EXPECT_LT(longest_silence(s.reports, back + HOUR / 2, duration), HOUR) << "not back to its rhythm";
}

// At the edge of coverage: 157 dB between device and gateway puts a
// +16 dBm uplink at -141 dBm, above the gateway's SF12 sensitivity (-142.5
// dBm) and below SF11's (-139.3 dBm); RX1 at 14 dBm does not reach the
// device, RX2 at 27 dBm does. The device joins once its join requests
// come down to SF12, ADR leaves it there, and its reports keep arriving.
TEST(LongRun, AtTheEdgeOfCoverageTheDeviceStaysAtARateItIsHeardAt)
{
    const sim::cycles_t duration = 3 * DAY;
    sim::NodeConfig config = network(5);
    config.path_loss_db = 157.0;
    const Seen s = run(config, duration);
    ASSERT_EQ(s.end, "TimeUp") << "the device stopped";
    ASSERT_FALSE(s.reports.empty()) << "never joined";
    print_delivery("3 days at the edge of coverage (157 dB)", s, duration);
    EXPECT_EQ(rates_from(s, 0), std::set<int>{0}) << "a report went at a rate the gateway cannot hear";
    EXPECT_EQ(count_between(s.unheard, s.reports.front(), duration), 0u) << "frames lost after the join";
    EXPECT_GE(double(s.reports.size()), 0.99 * expected_reports(s, duration));
    EXPECT_LT(longest_silence(s.reports, s.reports.front(), duration), HOUR);
    EXPECT_TRUE(s.link_dead.empty());
    EXPECT_TRUE(s.bands_over.empty()) << s.duty;
}

}  // namespace
