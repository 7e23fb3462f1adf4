// The gateway as pelago-sim shows it: a plan given on the command line
// decides which of the device's frames are heard, the path loss how strong
// they arrive; the air log marks every uplink heard or not (with the reason)
// and the summary counts the unheard ones by frequency, rate and reason.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "sim_run.h"

namespace clitest {
namespace {

std::string write_plan(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

// Only the three default channels: the device, told of no others (no
// CFList from such a gateway), also sends on its own 868.85, 869.05 and
// 869.525 MHz channels, which this gateway does not hear.
TEST(GatewayAtTheCommandLine, FramesOffThePlanAreMarkedInTheAirLogAndCounted)
{
    const std::string plan = write_plan("three_channels.txt", "868.1 0-5\n868.3 0-5\n868.5 0-5\n");
    const SimRun r = run_sim({"--duration", "40m", "--seed", "2", "--oled", "none", "--gateway-plan", plan,
                              "--air-log", "@air.jsonl", "--summary-json", "@summary.json"});
    std::remove(plan.c_str());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<double> planned = {868100000, 868300000, 868500000};
    int off_plan = 0;
    int heard = 0;
    for (const std::string& l : lines(read_file(r.file("air.jsonl")))) {
        if (l.empty()) {
            continue;
        }
        SCOPED_TRACE(l);
        if (json_field(l, "dir") == "\"down\"") {
            EXPECT_EQ(json_field(l, "heard"), "null");
            continue;
        }
        // The radio's synthesiser steps of 61 Hz put 868.1 MHz at 868 099 976 Hz.
        const bool on_plan = planned.count(std::round(json_number(l, "freq_hz") / 1000) * 1000) == 1;
        EXPECT_EQ(json_field(l, "heard"), on_plan ? "true" : "false");
        EXPECT_EQ(json_field(l, "unheard"), on_plan ? "null" : "\"off plan\"");
        off_plan += !on_plan;
        heard += on_plan;
    }
    EXPECT_GT(off_plan, 0) << "the device used its own channels too";
    EXPECT_GT(heard, 0);
    const std::string j = read_file(r.file("summary.json"));
    EXPECT_EQ(json_field(j, "gateway_plan"), "\"" + plan + "\"");
    EXPECT_EQ(json_number(j, "unheard"), off_plan);
    EXPECT_EQ(json_number(*json_field(j, "unheard_by_reason"), "off_plan"), off_plan);
    EXPECT_EQ(json_number(j, "reports_delivered") + json_number(j, "join_accepts"), heard)
        << "every frame heard was a report or the join request";
    EXPECT_NE(r.out.find("  unheard frames     " + std::to_string(off_plan) + ": off plan " +
                         std::to_string(off_plan)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" 868.850 MHz DR5    off plan"), std::string::npos) << r.out;
}

// A path loss no rate can bridge: +14 dBm arrives at -156 dBm, below even
// SF12's -142.5 dBm, and the device never joins.
TEST(GatewayAtTheCommandLine, BeyondThePathLossOfSf12NothingIsHeard)
{
    const SimRun r = run_sim({"--duration", "30m", "--path-loss", "170", "--quiet", "--summary-json", "@summary.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string j = read_file(r.file("summary.json"));
    EXPECT_EQ(json_field(j, "joined_at_s"), "null");
    const double requests = json_number(j, "join_requests");
    EXPECT_GE(requests, 2.0);
    const std::string reasons = *json_field(j, "unheard_by_reason");
    EXPECT_EQ(json_number(reasons, "too_weak") + json_number(reasons, "off_plan"), requests);
    EXPECT_GT(json_number(reasons, "too_weak"), 0.0);
    EXPECT_EQ(json_field(j, "snr_margin_db"), "null") << "no frame heard";
    EXPECT_NE(r.out.find("\n  SNR margin         none (no frame heard)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace clitest
