// The networks of --network as the device meets them on the air: a silent
// one never answers, a lossy one misses uplinks, a hostile one now and then
// sends downlinks the device must survive, and --outage takes the gateway
// down for a while. Also the quiet and timed console, and that a seed gives
// the same run.
#include <gtest/gtest.h>

#include "sim_run.h"

namespace clitest {
namespace {

std::string summary_of(const SimRun& r)
{
    return read_file(r.file("summary.json"));
}

TEST(NetworkModes, SilentNetworkNeverAnswersAndTheDeviceKeepsTrying)
{
    const SimRun r = run_sim({"--duration", "3m", "--network", "silent", "--oled", "none", "--console-time",
                              "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string j = summary_of(r);
    EXPECT_EQ(json_field(j, "joined_at_s"), "null");
    EXPECT_EQ(json_number(j, "join_accepts"), 0.0);
    EXPECT_EQ(json_number(j, "downlinks"), 0.0);
    EXPECT_GE(json_number(j, "join_requests"), 2.0) << "the join is retried";
    EXPECT_EQ(json_number(j, "uplinks"), 0.0);
    // --console-time: every console line starts with its simulated time.
    int console_lines = 0;
    for (const std::string& l : lines(r.out.substr(0, r.out.find("==== pelago-sim summary")))) {
        if (!l.empty()) {
            EXPECT_TRUE(l.starts_with("[") && l.find("] ") == 14) << l;
            console_lines++;
        }
    }
    EXPECT_GE(console_lines, 3);
}

// Downlinks asked for on the command line reach the device in turn: the
// confirmed one is acknowledged by a poll, whose RX1 carries the MAC command.
// The gateway hears every channel, so that the first join request is heard
// wherever it goes (the device's join channels include 864.1-864.5 MHz).
TEST(NetworkModes, DownlinksFromTheCommandLineReachTheDevice)
{
    const SimRun r = run_sim({"--duration", "60s", "--oled", "none", "--gateway-plan", "any", "--downlink",
                              "2:CAFE:confirmed", "--downlink", "mac:06", "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Received 2 bytes of payload\r\n"), std::string::npos) << r.out;
    const std::string j = summary_of(r);
    EXPECT_EQ(json_number(j, "downlinks"), 2.0);
    EXPECT_EQ(json_number(j, "uplinks"), 2.0) << "the report and the poll that acknowledges";
}

TEST(NetworkModes, LossyNetworkMissesUplinksAtItsRate)
{
    struct Case {
        const char* network;
        bool joins;
    };
    for (const Case c : {Case{"lossy:1", false}, Case{"lossy:0", true}}) {
        const SimRun r = run_sim({"--duration", "3m", "--network", c.network, "--quiet", "--summary-json",
                                  "@summary.json"});
        SCOPED_TRACE(c.network);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string j = summary_of(r);
        const double sent = json_number(j, "join_requests") + json_number(j, "uplinks");
        // Join requests on the device's 864 MHz join channels are off the
        // gateway's plan: not heard, so not lost either.
        const double off_plan = json_number(*json_field(j, "unheard_by_reason"), "off_plan");
        EXPECT_EQ(json_number(j, "uplinks_missed"), c.joins ? 0.0 : sent - off_plan);
        EXPECT_EQ(json_number(*json_field(j, "unheard_by_reason"), "loss"), json_number(j, "uplinks_missed"));
        EXPECT_EQ(json_field(j, "joined_at_s") != "null", c.joins);
        // --quiet: the summary alone.
        EXPECT_TRUE(r.out.starts_with("\n==== pelago-sim summary ====\n")) << r.out.substr(0, 200);
    }
}

TEST(NetworkModes, HostileDownlinksDoNotStopTheReports)
{
    const SimRun r = run_sim({"--duration", "15m", "--network", "hostile", "--seed", "5", "--oled", "none",
                              "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string j = summary_of(r);
    EXPECT_GE(json_number(j, "downlinks"), 1.0) << "the hostile network sent something";
    EXPECT_GE(json_number(j, "reports_delivered"), 6.0);
    EXPECT_EQ(count_lines(r.out, "JOINED"), 1) << "no hostile frame broke the session";
    EXPECT_EQ(json_field(j, "firmware_stopped"), "false");
}

// Down from 5 to 11 minutes: the reports at 2-minute steps in between are
// missed, and every other one is delivered.
TEST(NetworkModes, AnOutageMissesTheUplinksInsideIt)
{
    const SimRun r = run_sim({"--duration", "16m", "--outage", "5m+6m", "--outage", "0s+1s", "--quiet",
                              "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string j = summary_of(r);
    EXPECT_EQ(json_number(j, "outages"), 2.0);
    EXPECT_EQ(json_number(j, "outage_s"), 361.0);
    const double missed = json_number(j, "uplinks_missed_in_outage");
    EXPECT_GE(missed, 2.0);
    EXPECT_LE(missed, 3.0);
    EXPECT_EQ(json_number(j, "uplinks_missed_by_loss"), 0.0) << "the outage is no uplink loss";
    EXPECT_EQ(json_number(j, "uplinks_missed"), missed) << "missed by the gateway: the outage's too";
    EXPECT_EQ(json_number(j, "reports_delivered") + missed, json_number(j, "uplinks"));
    const std::string line = "  outages            2, 361 s down, uplinks missed in them: " +
                             std::to_string(int(missed));
    EXPECT_EQ(count_lines(r.out, line), 1) << r.out;
    EXPECT_NE(r.out.find("(missed by the gateway: " + std::to_string(int(missed)) + ")"), std::string::npos) << r.out;
}

// Down from 5 to 11 and from 8 to 14 minutes: the gateway was down for nine
// minutes, not twelve.
TEST(NetworkModes, OverlappingOutagesCountTheTimeTheGatewayWasDown)
{
    const SimRun r = run_sim({"--duration", "20m", "--outage", "5m+6m", "--outage", "8m+6m", "--quiet",
                              "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string j = summary_of(r);
    EXPECT_EQ(json_number(j, "outages"), 2.0);
    EXPECT_EQ(json_number(j, "outage_s"), 540.0);
    EXPECT_EQ(json_number(j, "uplinks_missed"), json_number(j, "uplinks_missed_in_outage"));
}

// Three downlinks asked for, but in three minutes the device sends one
// report after its join: two are never sent, and the summary says so.
TEST(NetworkModes, DownlinksTheRunNeverSentAreReported)
{
    const SimRun r = run_sim({"--duration", "3m", "--downlink", "2:CAFE", "--downlink", "3:BEEF", "--downlink",
                              "4:00", "--oled", "none", "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string j = summary_of(r);
    EXPECT_EQ(count_lines(r.out, "Received 2 bytes of payload"), 1) << "the first one reached the device";
    EXPECT_EQ(json_number(j, "downlinks_not_sent"), 2.0);
    EXPECT_NE(r.out.find("(2 asked for with --downlink never sent)"), std::string::npos) << r.out;
}

TEST(Determinism, TheSameSeedGivesTheSameRunAnotherSeedAnotherOne)
{
    const auto air = [](const char* seed) {
        const SimRun r = run_sim({"--duration", "3m", "--seed", seed, "--quiet", "--air-log", "@air.jsonl"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(r.file("air.jsonl"));
    };
    const std::string first = air("11");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, air("11"));
    EXPECT_NE(first, air("12"));
}

}  // namespace
}  // namespace clitest
