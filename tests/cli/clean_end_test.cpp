// A long run ended by Ctrl-C (SIGINT) or SIGTERM: it stops at the simulated
// time it has reached, and every output is whole, as at the end of any run:
// the capture with its header and every frame, the air log a line per
// frame, the CSV whole rows up to the end, the summary printed and written,
// marked as interrupted; the exit status is the signal's, as a shell gives
// it.
#include <gtest/gtest.h>

#include <csignal>

#include "pcap_file.h"
#include "sim_run.h"

namespace clitest {
namespace {

constexpr uint32_t LINKTYPE_LORATAP = 270;
constexpr double MONTH_S = 30 * 86400.0;

std::vector<std::string> fields_of(const std::string& row)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t comma; (comma = row.find(',', from)) != std::string::npos; from = comma + 1) {
        fields.push_back(row.substr(from, comma - from));
    }
    fields.push_back(row.substr(from));
    return fields;
}

// The CSV's rows cover the run from its start to the clock's stop, each
// row whole: the sum of their lengths is the simulated time.
void expect_whole_rows(const std::string& csv, double simulated_s)
{
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n') << "the last row ends";
    const std::vector<std::string> rows = lines(csv);
    ASSERT_GT(rows.size(), 2u);
    const std::size_t columns = fields_of(rows.front()).size();
    double covered = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = fields_of(rows[i]);
        ASSERT_EQ(f.size(), columns) << "row " << i << ": " << rows[i];
        covered += std::stod(f[1]);
    }
    EXPECT_NEAR(covered, simulated_s, 1e-3);
}

struct Stop {
    int signal;
    const char* name;
    int status;
};

TEST(CleanEnd, ASignalEndsTheRunWhereItIsWithEveryOutputWhole)
{
    for (const Stop& stop : {Stop{SIGINT, "SIGINT", 130}, Stop{SIGTERM, "SIGTERM", 143}}) {
        SCOPED_TRACE(stop.name);
        // A month would take a minute or more; the signal comes once the CSV
        // holds some half hour of the run.
        const SimRun r = run_sim_signalled({"--duration", "30d", "--quiet", "--pcap", "@air.pcap", "--air-log",
                                            "@air.jsonl", "--summary-json", "@summary.json", "--power-csv",
                                            "@power.csv", "--session-keys", "@keys.txt"},
                                           stop.signal, "power.csv", 256 * 1024);
        EXPECT_EQ(r.status, stop.status) << r.err;

        const std::string j = read_file(r.file("summary.json"));
        ASSERT_FALSE(j.empty()) << "the summary is written";
        EXPECT_EQ(json_field(j, "interrupted"), "true");
        EXPECT_EQ(json_field(j, "interrupted_by"), "\"" + std::string(stop.name) + "\"");
        EXPECT_EQ(json_number(j, "duration_asked_s"), MONTH_S);
        const double simulated = json_number(j, "simulated_s");
        EXPECT_GT(simulated, 1800.0);
        EXPECT_LT(simulated, MONTH_S);
        EXPECT_NE(r.out.find("  ended              INTERRUPTED by " + std::string(stop.name) + " after"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("  battery life"), std::string::npos) << "the whole summary is printed";

        const Pcap pcap = read_pcap(r.file("air.pcap"));
        EXPECT_EQ(pcap.error, "");
        EXPECT_EQ(pcap.linktype, LINKTYPE_LORATAP);
        const std::vector<std::string> air = lines(read_file(r.file("air.jsonl")));
        EXPECT_GE(air.size(), 10u) << "the join and some reports";
        EXPECT_EQ(pcap.records.size(), air.size()) << "the capture and the air log hold the same frames";
        for (const std::string& l : air) {
            EXPECT_TRUE(l.starts_with("{\"t_start_us\":") && l.ends_with("\"}")) << l;
            EXPECT_LT(json_number(l, "t_start_us"), simulated * 1e6);
        }
        expect_whole_rows(read_file(r.file("power.csv")), simulated);
        EXPECT_NE(read_file(r.file("keys.txt")), "") << "the session's keys";
    }
}

}  // namespace
}  // namespace clitest
