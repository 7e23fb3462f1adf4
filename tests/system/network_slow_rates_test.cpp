// The device driven to the slowest rates by the network: LinkADRReq to DR1
// (SF11) and then DR0 (SF12). A deployed gateway decodes frames there only
// when they are sent with the low data rate optimisation their 16 ms
// symbols need (and with the public sync word and a payload CRC, as at
// every rate): every data frame the device sends must reach the network.
#include <gtest/gtest.h>

#include <map>

#include "harness.h"
#include "mac_commands.h"
#include "test_apps.h"

namespace {

using systest::RunResult;
using systest::Scenario;

TEST(SlowRates, TheNetworkHearsTheDeviceAtSf11AndSf12)
{
    Scenario s = systest::reportingDevice(1500);
    sim::DownlinkRequest to_dr1;
    to_dr1.fopts = sim::link_adr_req(1, 1, 0x0007);
    sim::DownlinkRequest to_dr0;
    to_dr0.fopts = sim::link_adr_req(0, 1, 0x0007);
    to_dr0.after_uplinks = 3;
    s.downlinks = {to_dr1, to_dr0};
    const RunResult r = systest::run(s);
    ASSERT_EQ(r.error, "") << systest::describe(r);

    std::map<int, int> sent;   // data frames by spreading factor
    for (const sim::Transmission& t : systest::dataFrames(r)) {
        sent[t.sf]++;
        EXPECT_EQ(t.low_data_rate, t.sf >= 11) << "SF" << t.sf;
    }
    std::map<int, int> heard;   // accepted uplinks by spreading factor
    for (const sim::Uplink& u : r.uplinks) {
        heard[12 - u.rx.dr]++;
    }
    EXPECT_EQ(sent[7], 1) << systest::describe(r);
    EXPECT_EQ(sent[11], 4);
    EXPECT_GE(sent[12], 2);
    EXPECT_EQ(heard, sent) << "every data frame heard, at the rate it was sent";
}

}  // namespace
